// SPDX-License-Identifier: Apache-2.0
/*
 * The floor of a snapshot, for snapshot_compare: the least a program can do
 * to write the top-left 640 x 480 of an X screen as a PNG. It connects,
 * grabs the pixels with one GetImage, packs them as B, G, R and writes them
 * with libpng's simplified API and its fast flag (as tarnic-vfs snapshot
 * does by default), then exits.
 *
 *   build/bin/snapshot_floor DISPLAY OUT.png
 */
#include <png.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: snapshot_floor DISPLAY OUT.png\n");
        return 2;
    }
    unsigned const w = 640, h = 480;
    xcb_connection_t *const conn = xcb_connect(argv[1], nullptr);
    if (xcb_connection_has_error(conn)) return 1;
    xcb_window_t const root            = xcb_setup_roots_iterator(xcb_get_setup(conn)).data->root;
    xcb_get_image_reply_t *const image = xcb_get_image_reply(
        conn, xcb_get_image(conn, XCB_IMAGE_FORMAT_Z_PIXMAP, root, 0, 0, w, h, ~0u), nullptr);
    if (!image || (unsigned)xcb_get_image_data_length(image) < w * h * 4) return 1;

    unsigned char const *const xrgb = xcb_get_image_data(image);
    std::vector<unsigned char> bgr((std::size_t)w * h * 3);
    for (std::size_t i = 0; i < (std::size_t)w * h; i++) std::memcpy(&bgr[i * 3], &xrgb[i * 4], 3);

    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width   = w;
    png.height  = h;
    png.format  = PNG_FORMAT_BGR;
    png.flags   = PNG_IMAGE_FLAG_FAST;
    return png_image_write_to_file(&png, argv[2], 0, bgr.data(), 0, nullptr) ? 0 : 1;
}
