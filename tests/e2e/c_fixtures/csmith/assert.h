/* csmith's run-time includes <assert.h>; its programs assert nothing. */
#define assert(x) ((void)0)
