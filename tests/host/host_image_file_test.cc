// SPDX-License-Identifier: Apache-2.0
/*
 * Snapshots in the format their name (or -t) says: PNG, PPM and JPEG, each
 * decoded by ffmpeg and compared with the test card (exactly for the
 * lossless formats); and how names choose a format and number frames.
 */
#include "host_fixture.h"

#include "host/image/image_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

using namespace Test;
using Host::Image_format;

namespace {

/* the test card's frame as rgb24 bytes, as ffmpeg decodes a picture to */
std::string rgb_bytes(std::vector<uint32_t> const &pixels)
{
    std::string bytes;
    for (uint32_t const p : pixels) {
        bytes += char((p >> 16) & 0xff);
        bytes += char((p >> 8) & 0xff);
        bytes += char(p & 0xff);
    }
    return bytes;
}

/* the mean absolute difference of two byte strings of the same size */
double mean_difference(std::string const &a, std::string const &b)
{
    double sum = 0;
    for (std::size_t i = 0; i < a.size(); i++)
        sum += std::abs((int)(unsigned char)a[i] - (int)(unsigned char)b[i]);
    return a.empty() ? 0 : sum / (double)a.size();
}

} /* namespace */

TEST(Host_image_file, a_snapshot_is_written_in_the_format_its_name_or_type_says)
{
    if (!have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";

    std::string const png = "\x89PNG", ppm = "P6\n640 480\n255\n", jpeg = "\xff\xd8\xff";
    struct Row
    {
        std::vector<std::string> args; /* after "snapshot" and the name */
        std::string name, magic;
        bool lossless;
    } const rows[] = {
        {{}, "shot.png", png, true},
        {{}, "shot.ppm", ppm, true},
        {{}, "shot.jpg", jpeg, false},
        {{"--quality", "95"}, "shot.JPEG", jpeg, false},
        {{}, "shot", png, true},
        {{"-t", "ppm"}, "shot", ppm, true},
        {{"--type=jpeg"}, "shot.png", jpeg, false},
    };
    std::string const card = rgb_bytes(test_card(0));
    for (Row const &row : rows) {
        Temp_dir dir;
        std::vector<std::string> args{"snapshot", dir / row.name};
        args.insert(args.end(), row.args.begin(), row.args.end());
        Result const r = vfs(args);
        ASSERT_EQ(r.status, 0) << row.name << "\n" << r.shown();

        std::string const file = read_file(dir / row.name);
        EXPECT_EQ(file.rfind(row.magic, 0), 0u) << row.name;
        Result const decoded = shell("ffmpeg -hide_banner -loglevel error -nostdin -i " +
                                     (dir / row.name) + " -f rawvideo -pix_fmt rgb24 -");
        ASSERT_EQ(decoded.status, 0) << row.name << "\n" << decoded.err;
        ASSERT_EQ(decoded.out.size(), card.size()) << row.name;
        if (row.lossless)
            EXPECT_TRUE(decoded.out == card) << row.name;
        else
            EXPECT_LT(mean_difference(decoded.out, card), 3.0) << row.name;
    }

    /* a lower quality is a smaller file of the same frame */
    Temp_dir dir;
    for (char const *quality : {"20", "95"})
        ASSERT_EQ(
            vfs({"snapshot", dir / (std::string(quality) + ".jpg"), "--quality", quality}).status,
            0);
    EXPECT_LT(std::filesystem::file_size(dir / "20.jpg"),
              std::filesystem::file_size(dir / "95.jpg"));
}

TEST(Host_image_file, names_choose_the_format_and_number_the_frames)
{
    struct Row
    {
        char const *name;
        std::optional<Image_format> format;
        char const *second; /* the name of frame 2 of several */
    } const rows[] = {
        {"shot.png", Image_format::PNG, "shot-2.png"},
        {"a/shot.ppm", Image_format::PPM, "a/shot-2.ppm"},
        {"shot.jpg", Image_format::JPEG, "shot-2.jpg"},
        {"SHOT.JPEG", Image_format::JPEG, "SHOT-2.JPEG"},
        {"shot", Image_format::PNG, "shot-2.png"},
        {"a.d/shot", Image_format::PNG, "a.d/shot-2.png"},
        {".hidden", Image_format::PNG, ".hidden-2.png"},
        {"-", Image_format::PNG, "--2.png"},
        {"shot.bmp", std::nullopt, "shot-2.bmp"},
        {"shot.tar.gz", std::nullopt, "shot.tar-2.gz"},
    };
    for (Row const &row : rows) {
        EXPECT_EQ(Host::format_of_name(row.name), row.format) << row.name;
        EXPECT_EQ(Host::numbered_name(row.name, 2, row.format.value_or(Image_format::PNG)),
                  row.second)
            << row.name;
    }
}
