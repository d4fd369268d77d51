// STUB
#include "link/lksubs.h"
void write_text_to_image() {}
