// SPDX-License-Identifier: Apache-2.0
/*
 * JPEG files of captured frames.
 */
#include "host/image/jpeg.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>

using namespace Host;

namespace {

/* libjpeg reports a fatal error through error_exit, which must not return */
struct Error_manager
{
    // Must stay the first member: on_error() gets a pointer to this base and casts it back to the
    // whole Error_manager.
    jpeg_error_mgr base;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

void on_error(j_common_ptr info)
{
    Error_manager *const errors = reinterpret_cast<Error_manager *>(info->err);
    (*info->err->format_message)(info, errors->message);
    std::longjmp(errors->jump, 1);
}

} /* namespace */

std::vector<unsigned char> Host::jpeg_of(unsigned char const *xrgb, Frame_format format,
                                         unsigned quality)
{
    jpeg_compress_struct info{};
    Error_manager errors{};
    info.err               = jpeg_std_error(&errors.base);
    errors.base.error_exit = on_error;

    /* the memory destination allocates with malloc; freed here on every path */
    unsigned char *out     = nullptr;
    unsigned long out_size = 0;

    // Set before the first libjpeg call, as even jpeg_create_compress() can fail. The zeroed
    // `info` lets jpeg_destroy_compress() run on an object that was never set up.
    if (setjmp(errors.jump)) {
        jpeg_destroy_compress(&info);
        std::free(out);
        throw Jpeg_error(std::string("JPEG encoding failed: ") + errors.message);
    }

    jpeg_create_compress(&info);
    jpeg_mem_dest(&info, &out, &out_size);
    info.image_width      = format.width;
    info.image_height     = format.height;
    info.input_components = 4;
    info.in_color_space   = JCS_EXT_BGRX;
    // Needs in_color_space already set, since it derives the file's colour space from it; it also
    // resets the quality, so jpeg_set_quality() follows.
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, (int)quality, TRUE);
    jpeg_start_compress(&info, TRUE);

    // Widened before multiplying. At width 640 the stride is 2560, so row 2 starts at byte 5120.
    unsigned long const stride = (unsigned long)format.width * 4;
    // jpeg_write_scanlines() advances next_scanline, which ends the loop.
    while (info.next_scanline < info.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(xrgb + info.next_scanline * stride);
        jpeg_write_scanlines(&info, &row, 1);
    }
    // Flushes the last data and settles `out` and `out_size`, so the copy below must come after
    // it.
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);

    std::vector<unsigned char> bytes(out, out + out_size);
    std::free(out);
    return bytes;
}
