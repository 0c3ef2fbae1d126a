// Carrier of the precompiled standard headers.
