# QzFree, the front-end program, in the program folder. -rdynamic lets the crash reporter's back
# traces name the program's own functions.
qz_qt_program(QzFree SOURCES main.cpp LINKS qzappui)
target_link_options(QzFree PRIVATE -rdynamic)
