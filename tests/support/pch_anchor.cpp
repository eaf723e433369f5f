// Gives the precompiled header of the test executables a translation unit to be built with.
