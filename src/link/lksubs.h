// Writing a relocated text record into the image.
#pragma once

void write_text_to_image();
