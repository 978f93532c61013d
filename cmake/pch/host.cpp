// The unit the shared precompiled headers are made with.
