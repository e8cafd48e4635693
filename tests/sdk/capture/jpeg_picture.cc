/*
 * Encodes a two-tone test image in memory with libjpeg and returns the compressed bytes. One RGB
 * row is prepared and sent for every scanline, since the image varies only from left to right.
 */
#include "tests/sdk/capture/jpeg_picture.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>

// The library's header uses size_t and FILE without including their headers.
#include <jpeglib.h>

namespace capture::test {

std::vector<uint8_t> jpegPicture(int width, int height, uint8_t left, uint8_t right, int lumaH,
                                 int lumaV) {
  jpeg_compress_struct encoder;
  jpeg_error_mgr errors;
  encoder.err = jpeg_std_error(&errors);
  jpeg_create_compress(&encoder);
  unsigned char* out = nullptr;
  unsigned long outSize = 0;
  jpeg_mem_dest(&encoder, &out, &outSize);
  encoder.image_width = JDIMENSION(width);
  encoder.image_height = JDIMENSION(height);
  encoder.input_components = 3;
  encoder.in_color_space = JCS_RGB;
  jpeg_set_defaults(&encoder);
  jpeg_set_quality(&encoder, 95, TRUE);
  // The sampling factors go in after jpeg_set_defaults, which fills in its own, and before
  // jpeg_start_compress, which reads them.
  encoder.comp_info[0].h_samp_factor = lumaH;
  encoder.comp_info[0].v_samp_factor = lumaV;
  for (int c = 1; c < 3; ++c) encoder.comp_info[c].h_samp_factor = 1;
  for (int c = 1; c < 3; ++c) encoder.comp_info[c].v_samp_factor = 1;
  jpeg_start_compress(&encoder, TRUE);
  std::vector<uint8_t> row(size_t(width) * 3);
  for (int x = 0; x < width; ++x)
    for (int c = 0; c < 3; ++c) row[size_t(x) * 3 + size_t(c)] = x < width / 2 ? left : right;
  while (encoder.next_scanline < encoder.image_height) {
    JSAMPROW rows[] = {row.data()};
    jpeg_write_scanlines(&encoder, rows, 1);
  }
  jpeg_finish_compress(&encoder);
  jpeg_destroy_compress(&encoder);
  // The bytes are copied out after finishing has set outSize and before the free, because
  // jpeg_mem_dest leaves the malloc'd buffer to the caller.
  std::vector<uint8_t> picture(out, out + outSize);
  std::free(out);
  return picture;
}

}  // namespace capture::test
