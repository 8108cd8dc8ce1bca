# Helpers for compiling data files into the program live here.
