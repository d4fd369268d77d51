// STUB: the arena allocator is being written.
