// Texture embedding: unique texture names, the pre-pass over the XML file
// and the image table blocks with the image files' exact bytes.
#include "Common/convert_xml_to_vkr/texture_images.h"

#include "tests/support/convert_test_support.h"
#include "Common/convert_xml_to_vkr/scene_writer.h"
#include "tessel/text_files.h"

namespace vkr_test {
namespace {

TEST(TextureNameMap, UniqueNamesWithoutRegardToCase) {
  texture_name_map map;
  EXPECT_EQ(map.add_texture_path("C:\\a\\brick.jpg"), "brick_jpg");
  EXPECT_EQ(map.add_texture_path("D:\\b\\brick.jpg"), "brick_jpg_1");
  EXPECT_EQ(map.add_texture_path("E:\\brick.jpg"), "brick_jpg_2");
  EXPECT_EQ(map.add_texture_path("c:\\A\\BRICK.JPG"), "brick_jpg");  // the same path in other case
  // The suffix is counted from 1 on each call: Brick_JPG, _1 and _2 are taken without regard to
  // case, so this one ends in _3.
  EXPECT_EQ(map.add_texture_path("/img/Brick.JPG"), "Brick_JPG_3");
  EXPECT_EQ(map.add_texture_path("/x/tex.v1.png"), "tex_v1_png");
  EXPECT_EQ(map.add_texture_path("C:\\dir\\"), "");                  // empty base
  // The empty name is taken by the path before, so this one becomes "" + "_" + "1".
  EXPECT_EQ(map.add_texture_path("D:\\other\\"), "_1");
  // Eight calls, one of them a repeat in other case, leave seven paths.
  EXPECT_EQ(map.paths().size(), 7u);
  EXPECT_EQ(map.find_texture_name("E:\\BRICK.jpg"), "brick_jpg_2");
  EXPECT_EQ(map.find_texture_name("E:\\none.jpg"), "");

  texture_name_map other;
  EXPECT_EQ(other.add_texture_path("D:\\b\\brick.jpg"), "brick_jpg");
  EXPECT_EQ(other.add_texture_path("C:\\a\\Brick.JPG"), "Brick_JPG_1");
}

class TextureTest : public ConversionTest {
 protected:
  // Bytes that hold LF, CR and the old end-of-file mark among all others.
  static std::string image_bytes(size_t size) {
    std::string bytes(size, '\0');
    // 7 has no common factor with 256, so this formula gives each byte value once in any 256 bytes
    // in a row. The first three bytes are then overwritten.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + 10) % 256);
    if (size > 2) {
      bytes[0] = 0x0A;
      bytes[1] = 0x0D;
      bytes[2] = 0x1A;
    }
    return bytes;
  }

  // The bytes that write_texture_images writes for the map of `cs`.
  std::string images_written(conversion_state& cs) {
    const std::string path = root_ + "/images.vkr";
    {
      cl_output_file out;
      EXPECT_TRUE(out.open(path));
      start_scene_writer(&out);
      write_texture_images(cs);
      stop_scene_writer();
    }
    return read_file(path);
  }
};

TEST_F(TextureTest, PrePassRegistersEveryPathLine) {
  const std::string xml_path = root_ + "/pre.xml";
  write_file(xml_path,
             "<SkpTexture>\n"
             "  <Path> " + image_folder_ + "brick.png </Path>\n"
             "<Image layer=\"0\" >\n"
             "  <Path \"photo.jpg\" >\n"
             "  <Path \"\" >\n"
             "  <Paths>ignored</Paths>\n"
             "  <Path>\n"
             "  # <Path> /commented.png </Path>\n"
             "<Path>/models/chair.skp</Path>\n");
  conversion_state cs;
  cs.image_folder = image_folder_;
  cl_input_file xml;
  ASSERT_TRUE(xml.open(xml_path));
  texture_pre_pass(cs, xml);
  // Three lines give a path. The quoted form gets the image folder in front, the element form does
  // not. The empty quotes and the bare opening tag give an empty path, "Paths" has an "s" where
  // ">" or a blank must follow, and "#" marks a comment. chair.skp is kept, as the pre-pass does
  // not look at what kind of file is named.
  const std::vector<std::string> want = {image_folder_ + "brick.png", image_folder_ + "photo.jpg",
                                         "/models/chair.skp"};
  EXPECT_EQ(cs.texture_names.paths(), want);
}

TEST_F(TextureTest, GoldenSceneWithEmbeddedImages) {
  // 1024 bytes fill one copy chunk exactly; 1025 need a second chunk of a single byte.
  const std::string brick = image_bytes(1025), tile = image_bytes(1024);
  write_file(image_folder_ + "brick.png", brick);
  write_file(image_folder_ + "tile.jpg", tile);
  write_file(image_folder_ + "Empty.PNG", "");
  // A file of the same name outside the image folder: named, never embedded.
  std::filesystem::create_directories(root_ + "/models");
  write_file(root_ + "/models/brick.png", "outside");
  // Starts at a value other than the expected 0, so that a conversion which does not set it fails
  // the check.
  int result = -2;
  const std::string scene = convert_fixture("textures", true, &result);
  EXPECT_EQ(result, 0);
  expect_golden("textures", scene);

  // Each block: its header, exactly `size` untranslated bytes, CR LF, the end tag.
  struct Block {
    const char* name;
    const char* type;
    const std::string* bytes;
  };
  const std::string empty;
  const Block blocks[] = {{"brick_png", "png", &brick}, {"tile_jpg", "jpg", &tile}, {"Empty_PNG", "PNG", &empty}};
  size_t from = 0;
  for (const Block& b : blocks) {
    SCOPED_TRACE(b.name);
    const std::string head = std::string("<TextureImage name=\"") + b.name + "\" type=\"" + b.type +
                             "\" size=" + std::to_string(b.bytes->size()) + ">\r\n\t";
    // Each search starts after the previous block's data, so the blocks must come in this order.
    const size_t at = scene.find(head, from);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(scene[at - 1], '\n');  // at column 0
    const size_t data = at + head.size();
    // A line feed among the image bytes that was written as CR LF would shift what follows and
    // fail here.
    EXPECT_EQ(scene.compare(data, b.bytes->size(), *b.bytes), 0);
    // 19 is two line ends of 2 bytes each and 15 bytes for the end tag.
    EXPECT_EQ(scene.compare(data + b.bytes->size(), 19, "\r\n</TextureImage>\r\n"), 0);
    from = data + b.bytes->size();
  }
  EXPECT_EQ(scene.find("outside"), std::string::npos);
  EXPECT_EQ(scene.find("name=\"missing_png\""), std::string::npos);
  EXPECT_EQ(scene.find("<TextureImage", from), std::string::npos);
  // The materials name their textures by the unique names.
  EXPECT_NE(scene.find("      Texture: brick_png\r\n"), std::string::npos);
  EXPECT_NE(scene.find("      Texture: Empty_PNG\r\n"), std::string::npos);
}

TEST_F(TextureTest, OnlyFilesDirectlyInTheImageFolderAreEmbedded) {
  std::filesystem::create_directories(image_folder_ + "sub");
  write_file(image_folder_ + "sub/deep.png", "deep");
  write_file(root_ + "/secret.txt", "secret");
  std::filesystem::create_symlink(root_ + "/secret.txt", image_folder_ + "link.png");
  write_file(image_folder_ + "ok.bmp", "ok");

  conversion_state cs;
  cs.image_folder = image_folder_;
  // Each path but the last fails one rule: two have a separator after the folder, link.png is a
  // symbolic link, the secret.txt under root_ lies outside the folder, "sub" is a folder and
  // none.png does not exist.
  for (const std::string& p : {image_folder_ + "sub/deep.png", image_folder_ + "../secret.txt",
                               image_folder_ + "link.png", root_ + "/secret.txt", image_folder_ + "sub",
                               image_folder_ + "none.png", image_folder_ + "ok.bmp"})
    cs.texture_names.add_texture_path(p);
  EXPECT_EQ(images_written(cs), "<TextureImage name=\"ok_bmp\" type=\"bmp\" size=2>\r\n\tok\r\n</TextureImage>\r\n");
}

TEST_F(TextureTest, TypeComesFromTheFileNameOnly) {
  // A dot in a folder name never makes a type: a file without an
  // extension in a folder "my.dir" has an empty type.
  conversion_state cs;
  cs.image_folder = root_ + "/my.dir/";
  std::filesystem::create_directories(cs.image_folder);
  write_file(cs.image_folder + "tex", "t");
  write_file(cs.image_folder + "a.b.gif", "g");
  cs.texture_names.add_texture_path(cs.image_folder + "tex");
  cs.texture_names.add_texture_path(cs.image_folder + "a.b.gif");
  EXPECT_EQ(images_written(cs),
            "<TextureImage name=\"tex\" type=\"\" size=1>\r\n\tt\r\n</TextureImage>\r\n"
            "<TextureImage name=\"a_b_gif\" type=\"gif\" size=1>\r\n\tg\r\n</TextureImage>\r\n");
}

TEST_F(TextureTest, ImageCopyGivesExactlyTheLengthWritten) {
  // The length of the size line is what is copied: a file that is now
  // shorter is padded with zero bytes, a longer one is cut there.
  const std::string bytes = image_bytes(2500);
  write_file(root_ + "/image.bin", bytes);
  struct Case {
    int64_t length;
    bool whole;
    std::string want;
  };
  // The 3000 row copies 1024, 1024 and then 952 bytes, of which the file can give 452, leaving 500
  // zeros. The 1024 row stops after one chunk, and a length of 0 copies nothing yet still counts
  // as whole.
  const Case cases[] = {{2500, true, bytes},
                        {1024, true, bytes.substr(0, 1024)},
                        {3000, false, bytes + std::string(500, '\0')},
                        {0, true, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    cl_input_file source;
    // Opened anew for each row, so that reading starts at the first byte.
    ASSERT_TRUE(source.open_binary(root_ + "/image.bin"));
    const std::string out_path = root_ + "/copy.bin";
    bool whole = false;
    {
      cl_output_file out;
      ASSERT_TRUE(out.open(out_path));
      // With text mode on, the line feeds in the data would gain a CR.
      out.set_text_mode(false);
      whole = copy_image_bytes(source, c.length, out);
    }
    EXPECT_EQ(whole, c.whole);
    EXPECT_EQ(read_file(out_path), c.want);
  }
}

TEST_F(TextureTest, BracesOfFileNamesNeverReachTheScene) {
  write_file(image_folder_ + "a{b}.png", "ab");
  conversion_state cs;
  cs.image_folder = image_folder_;
  EXPECT_EQ(cs.texture_names.add_texture_path(image_folder_ + "a{b}.png"), "a(b)_png");
  // Once the braces are parentheses both names are the same, so the second gets a suffix. No file
  // was written for this path, hence the single block below and no message.
  EXPECT_EQ(cs.texture_names.add_texture_path(image_folder_ + "a(b).png"), "a(b)_png_1");
  EXPECT_EQ(images_written(cs), "<TextureImage name=\"a(b)_png\" type=\"png\" size=2>\r\n\tab\r\n</TextureImage>\r\n");
  EXPECT_TRUE(messages_.empty());
}

TEST_F(TextureTest, WithoutEmbeddingTheSceneHasNoImageTable) {
  // The image does exist, so it is the argument false below that keeps the table out.
  write_file(image_folder_ + "brick.png", "x");
  const std::string scene = convert_fixture("textures", false);
  EXPECT_EQ(scene.find("Image Table:"), std::string::npos);
  // The materials then name the image file behind @IMAGES@, with its dot, in place of the unique
  // name brick_png.
  EXPECT_NE(scene.find("      Texture: @IMAGES@brick.png\r\n"), std::string::npos);
}

}  // namespace
}  // namespace vkr_test
