/* The strong definition that wins over deadcode.c's weak clock_init. */
int clock_init(void) { return 42; }
