#pragma once
// QzExcept.so: the exception checker. It holds the exception list of the settings file
// (QzFree.ini in the program folder, section "Exception": "Max" gives the number of entries,
// keys "0" .. "Max-1" the entries) and tells whether a path is on it.
//
// Matching rule: an entry names a folder or a file by its absolute path, and a path is on the
// list when it is that path or lies below it, compared at folder boundaries and with letter
// case ("/home/a/b" covers "/home/a/b" and "/home/a/b/x", never "/home/a/bc" or "/home/a/B").
// Linux file names are case-sensitive, and a loose match (the walk's upper-cased substring)
// would hide detections in folders the user never excluded. Both sides are compared in a
// lexical normal form: repeated and trailing '/' and "." parts dropped, ".." taken back.
// A leading "~/" stands for the home folder. Entries that are empty or not absolute match
// nothing, so a "Max" larger than the entries present never hides everything. "Max" is read
// as the walk reads it (five-character buffer, leading decimal digits, anything else 0);
// entries may be as long as a Linux path (4095 bytes); longer ones are ignored, never cut.
//
// The list is read again when the settings file has changed since it was read (a stat of the
// file at each question). All entry points are safe to call from any thread.

extern "C" {

// Reads the exception list; 1 when it was read (a missing file or section is an empty list).
int QzExceptionInit();
// Forgets the list; QzIsException answers 0 until the next QzExceptionInit.
void QzExceptionUninit();
// Non-zero when the absolute path (UTF-16) is on the exception list; 0 otherwise, for a null
// or relative path, and before QzExceptionInit.
int QzIsException(const char16_t* path);

} // extern "C"
