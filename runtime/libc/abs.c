// abs, labs: the magnitude of an integer (of the most negative value, that
// value itself, as two's complement arithmetic gives).


int abs(int x) { return x < 0 ? (int)(0u - (unsigned)x) : x; }
long labs(long x) { return x < 0 ? (long)(0ul - (unsigned long)x) : x; }
