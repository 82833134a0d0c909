// Nothing: the precompiled header is what its object library is for.
