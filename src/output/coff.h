// The COFF writer.
#pragma once

void coff_reset();
void coff_prepare();
void coff_write();
