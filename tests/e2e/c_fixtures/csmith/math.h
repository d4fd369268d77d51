/* csmith's run-time includes <math.h> for its floating-point helpers, which
   programs made with --no-float never call. */
