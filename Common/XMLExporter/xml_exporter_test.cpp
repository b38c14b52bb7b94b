// The exporter end to end: models of the stand-in reader, loaded as the
// converter loads it, exported and compared byte for byte with reviewed
// golden files (testdata/*.xml). VMK_UPDATE_GOLDEN=1 rewrites the golden
// files instead of comparing.
//
// The temporary folder of each test is its own; in the XML it is written as
// "@TMP@/" before the comparison, since texture paths name it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>

#include "Common/XMLExporter/ExportText.h"
#include "Common/XMLExporter/XMLExporter.h"
#include "tests/support/fake_reader_for_tests.h"
#include "SketchUpReader/SkpModelFactory.h"
#include "platform/message_box.h"
#include "tests/support/testing_scratch.h"
#include "tessel/temp_folders.h"

namespace fs = std::filesystem;

namespace {

std::string SourceDir() {
  const char* dir = std::getenv("VMK_SOURCE_DIR");
  return dir ? dir : VMK_SOURCE_DIR_FALLBACK;
}

std::string TestData(const std::string& name) { return SourceDir() + "/Common/XMLExporter/testdata/" + name; }

using vmk_testing::ReadFileBytes;
using vmk_testing::WriteFileBytes;

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The trimmed line opens the element `tag` ("<tag " or "<tag>").
bool OpensElement(const std::string& trimmed, const std::string& tag) {
  return trimmed.compare(0, tag.size() + 1, "<" + tag) == 0 && trimmed.size() > tag.size() + 1 &&
         (trimmed[tag.size() + 1] == ' ' || trimmed[tag.size() + 1] == '>');
}

// The XML without every element named in `tags` (blank-separated): a line
// element, or a whole block element with the blank line after it.
std::string WithoutElements(const std::string& xml, const std::string& tags) {
  std::vector<std::string> names;
  std::istringstream tag_list(tags);
  for (std::string name; tag_list >> name;) names.push_back(name);
  std::vector<std::string> lines;
  std::istringstream in(xml);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  auto trimmed = [&](size_t i) {
    std::string t = lines[i];
    t.erase(0, t.find_first_not_of(" \r"));
    t.erase(t.find_last_not_of(" \r") + 1);
    return t;
  };
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string t = trimmed(i);
    const std::string* opened = nullptr;
    for (const std::string& name : names)
      if (OpensElement(t, name)) opened = &name;
    if (opened == nullptr) {
      out += lines[i] + "\n";
      continue;
    }
    if (i + 1 >= lines.size() || trimmed(i + 1) != "{") continue;  // a line element
    // A block: up to its own closing line, nested blocks of the same name included.
    int depth = 0;
    for (; i < lines.size(); ++i) {
      const std::string b = trimmed(i);
      if (OpensElement(b, *opened)) ++depth;
      if (b.compare(0, opened->size() + 3, "</" + *opened + ">") == 0 && --depth == 0) break;
    }
    if (i + 1 < lines.size() && trimmed(i + 1).empty()) ++i;
  }
  return out;
}

struct Flags {
  bool views = false;
  bool edges = false;
  bool all_layers = false;
  bool png = true;  // the converter always asks for PNG texture files
};

struct Outcome {
  bool opened = false;
  bool probe_failed = false;
  HRESULT hr = S_OK;
  bool color_by_layer = false;
  std::string xml;
};

class ExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(m_scratch.path().empty());
    reset_temporary_image_directory_cache();
    m_images = get_temporary_image_directory();
    ASSERT_EQ(m_images, m_tmp + "/VMK_Images/");
    m_xml = m_tmp + "/VMK_model.xml";
  }
  void TearDown() override { reset_temporary_image_directory_cache(); }

  // The export the converter's driver runs: the colour-by-layer probe, then
  // the exporter that writes.
  Outcome Export(const std::string& model_path, const Flags& flags, const std::string& progress = "") {
    Outcome outcome;
    IUnknown* application = CSkpModelFactory::GetSkpApplication();
    EXPECT_NE(application, nullptr) << "stand-in reader not found beside the test program";
    if (!application) return outcome;
    ComRef<IUnknown> app(application);
    ComRef<ReaderApplication> reader;
    QueryInto(app.Get(), IID_ReaderApplication, reader);
    ComRef<ModelDocument> document;
    if (reader) reader->OpenModel(platform::NarrowToWide(model_path).c_str(), document.Out());
    if (!document) return outcome;
    outcome.opened = true;

    CExportOptions options;
    bool by_layer = false;
    {
      CXMLExporter probe(&options);
      try {
        by_layer = probe.GetDisplayColorByLayer(document.Get());
      } catch (long code) {
        outcome.probe_failed = true;
        outcome.hr = static_cast<HRESULT>(code);
        return outcome;
      }
    }
    outcome.color_by_layer = by_layer;
    options.m_bContext = by_layer;
    CXMLExporter exporter(&options);
    exporter.m_strProgressPath = progress;
    exporter.m_bWriteTexturesAsPng = flags.png;
    exporter.m_bTextureWriteFailed = false;
    exporter.m_bColorByLayer = by_layer;
    exporter.m_bIncludeViews = flags.views;
    exporter.m_bIncludeEdgeLines = flags.edges;
    exporter.m_bLoadAllLayers = flags.all_layers;
    outcome.hr = exporter.Export(platform::NarrowToWide(m_xml).c_str(), document.Get());
    EXPECT_EQ(exporter.IndentLevel() == 0, SUCCEEDED(outcome.hr));
    outcome.xml = Replace(ReadFileBytes(m_xml), m_tmp + "/", "@TMP@/");
    return outcome;
  }

  // A model written for one test (failure injection and the like).
  std::string Model(const std::string& json) {
    const std::string path = m_tmp + "/model.skp";
    WriteFileBytes(path, json);
    return path;
  }

  static void ExpectGolden(const std::string& xml, const std::string& golden_name) {
    const std::string path = TestData(golden_name);
    const char* update = std::getenv("VMK_UPDATE_GOLDEN");
    if (update && std::string(update) == "1") {
      WriteFileBytes(path, xml);
      return;
    }
    const std::string golden = ReadFileBytes(path);
    ASSERT_FALSE(golden.empty()) << "missing golden file " << path;
    if (xml == golden) return;
    // Point at the first line that differs.
    std::istringstream a(xml), b(golden);
    std::string line_a, line_b;
    int line = 1;
    while (true) {
      const bool more_a = static_cast<bool>(std::getline(a, line_a));
      const bool more_b = static_cast<bool>(std::getline(b, line_b));
      if (!more_a && !more_b) break;
      if (line_a != line_b || more_a != more_b) {
        ADD_FAILURE() << golden_name << " line " << line << "\n  written: [" << line_a << "]\n  golden:  [" << line_b
                      << "]";
        return;
      }
      ++line;
    }
    ADD_FAILURE() << golden_name << ": the files differ (line ends)";
  }

  bool Exists(const std::string& path) const { return fs::exists(fs::symlink_status(path)); }

  vmk_testing::ScratchFolder m_scratch;
  const std::string m_tmp = m_scratch.path();
  vmk_testing::ScopedEnv m_tmpdir{"TMPDIR", m_tmp};
  vmk_testing::ScopedEnv m_temp{"TEMP", nullptr};
  std::string m_images;
  std::string m_xml;
};

// ---- golden files ---------------------------------------------------------------

struct GoldenCase {
  const char* model;   // under examples/ or testdata/
  Flags flags;
  const char* golden;
};

class GoldenTest : public ExportTest, public ::testing::WithParamInterface<GoldenCase> {};

TEST_P(GoldenTest, MatchesReviewedFile) {
  const GoldenCase& c = GetParam();
  const std::string model = std::string(c.model).rfind("examples/", 0) == 0 ? SourceDir() + "/" + c.model
                                                                             : TestData(c.model);
  const Outcome outcome = Export(model, c.flags);
  ASSERT_TRUE(outcome.opened) << model;
  EXPECT_EQ(outcome.hr, S_OK);
  ASSERT_GE(outcome.xml.size(), 14u);
  EXPECT_EQ(outcome.xml.substr(outcome.xml.size() - 14), "}\r\n</SkpToXML>");
  ExpectGolden(outcome.xml, c.golden);
}

INSTANTIATE_TEST_SUITE_P(
    Models, GoldenTest,
    ::testing::Values(
        // Floor, walls, camera; no pages, no edge lines.
        GoldenCase{"examples/room.skp", {}, "room.xml"},
        // Every section: nested components, groups, images, attributes,
        // pages (with and without cameras), edge lines, a hidden layer.
        GoldenCase{"examples/villa.skp", {true, true, false}, "villa_views_edges.xml"},
        // Nothing at all: no view of any kind, no options, empty lists.
        GoldenCase{"bare.skp", {true, false, false}, "bare_views.xml"},
        // Option values of every VARIANT type, the thumbnail view,
        // attribute dictionaries, odd texts.
        GoldenCase{"options.skp", {}, "options.xml"},
        // Colour by layer: materials from layers, "Layer0" faces inside
        // instances.
        GoldenCase{"color_by_layer.skp", {}, "color_by_layer.xml"},
        // Depths, transforms, alpha rules, inherited textures, images,
        // edge lines; entities on a hidden layer left out...
        GoldenCase{"geometry.skp", {false, true, false}, "geometry_edges.xml"},
        // ... also with only one of the two switches ...
        GoldenCase{"geometry.skp", {false, true, true}, "geometry_edges.xml"},
        GoldenCase{"geometry.skp", {true, true, false}, "geometry_views_edges.xml"},
        // ... and written with views and all layers.
        GoldenCase{"geometry.skp", {true, true, true}, "geometry_all_layers.xml"}),
    [](const ::testing::TestParamInfo<GoldenCase>& info) {
      std::string name = std::string(info.param.golden) + "_" + std::to_string(info.index);
      for (char& c : name) {
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return name;
    });

// ---- files beside the XML -----------------------------------------------------------

TEST_F(ExportTest, TextureFilesAreWrittenIntoTheImageFolderOnly) {
  const Outcome outcome = Export(TestData("geometry.skp"), {false, true, false});
  ASSERT_EQ(outcome.hr, S_OK);
  // The material textures as PNG files (saved by the materials section when
  // the texture pass did not write them), the face textures renamed to PNG,
  // the placed image's texture and the definitions' thumbnails.
  for (const char* name : {"brick.png", "oak.png", "wood_1.png", "A.png", "photo.png", "VMK_Box_thumbnail.png",
                           "VMK_a_b_c_thumbnail.png"}) {
    EXPECT_TRUE(Exists(m_images + name)) << name;
  }
  // An image without a texture asks for no file; a definition's name with
  // separators never reaches outside the folder.
  EXPECT_FALSE(Exists(m_images + "logo.png"));
  EXPECT_FALSE(Exists(m_tmp + "/c_thumbnail.png"));
  for (const auto& entry : fs::recursive_directory_iterator(m_tmp)) {
    if (entry.is_regular_file() && entry.path().parent_path() != fs::path(m_images).parent_path()) {
      EXPECT_TRUE(entry.path() == m_xml) << "file outside the image folder: " << entry.path();
    }
  }
}

TEST_F(ExportTest, CleaningTheImageFolderDeletesEveryEntryButFolders) {
  // Links go themselves, whatever they point to, so that none can stand in
  // for a texture; what they point to stays, and so do folders and their files.
  ASSERT_TRUE(fs::create_directories(m_images + "sub"));
  ASSERT_TRUE(fs::create_directories(m_tmp + "/outside_dir"));
  WriteFileBytes(m_images + "stale.png", "old");
  WriteFileBytes(m_images + "sub/keep.png", "keep");
  WriteFileBytes(m_tmp + "/outside.png", "outside");
  WriteFileBytes(m_tmp + "/outside_dir/inner.png", "inner");
  fs::create_symlink(m_tmp + "/outside.png", m_images + "brick.png");
  fs::create_symlink(m_tmp + "/outside_dir", m_images + "dir_link");
  fs::create_symlink(m_tmp + "/nowhere.png", m_images + "dangling.png");
  ASSERT_EQ(mkfifo((m_images + "pipe.png").c_str(), 0600), 0);

  const Outcome outcome = Export(TestData("bare.skp"), {});
  ASSERT_EQ(outcome.hr, S_OK);
  for (const char* gone : {"stale.png", "brick.png", "dir_link", "dangling.png", "pipe.png"})
    EXPECT_FALSE(Exists(m_images + gone)) << gone;
  EXPECT_TRUE(Exists(m_images + "sub/keep.png"));
  EXPECT_EQ(ReadFileBytes(m_tmp + "/outside.png"), "outside");
  EXPECT_EQ(ReadFileBytes(m_tmp + "/outside_dir/inner.png"), "inner");
}

TEST_F(ExportTest, TextureNamesFromTheModelStayInsideTheImageFolder) {
  // Writer names with folders keep their file part only; a stored file
  // name of ".." names no file at all.
  auto face = [](int z, const char* material) {
    return "{\"outer\": [[0, 0, " + std::to_string(z) + "], [1, 0, " + std::to_string(z) + "], [0, 1, " +
           std::to_string(z) + "]], \"front_material\": \"" + material + "\"}";
  };
  struct Case {
    std::string materials, faces;
    std::vector<std::string> written;
  };
  const Case cases[] = {
      {R"({"name": "Up", "texture": {"file": "up.jpg", "writer_name": "../up_w.png"}},
          {"name": "Round", "texture": {"file": "r.jpg", "writer_name": "sub\\..\\..\\round.png"}})",
       face(0, "Up") + ", " + face(1, "Round"), {"round.png", "up_w.png"}},
      {R"({"name": "Dots", "texture": {"file": "C:\\tex\\.."}})", face(0, "Dots"), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.materials);
    const std::string model = Model(R"({"format": "vmk-model", "version": 1, "materials": [)" + c.materials +
                                    R"(], "entities": {"faces": [)" + c.faces + "]}}");
    Export(model, {});
    for (const std::string& name : c.written) EXPECT_TRUE(Exists(m_images + name)) << name;
    for (const auto& entry : fs::recursive_directory_iterator(m_tmp)) {
      const fs::path path = entry.path();
      if (path.parent_path() == fs::path(m_images).parent_path()) {
        EXPECT_NE(path.filename().string()[0], '.') << "a file without a name: " << path;
      } else if (!entry.is_directory()) {
        EXPECT_TRUE(path == m_xml || path == model) << "file outside the image folder: " << path;
      }
    }
  }
}

TEST_F(ExportTest, FacesOfOneTextureNameItsPngFileUntilItIsWritten) {
  // Faces of two textured materials: "Wall" has a texture file of the
  // writer's own name, which every face names as a PNG file; "Same" has
  // none (the writer's name is the material's own). The PNG file is asked
  // for again on each face as long as it is missing: failed writes on the
  // first three faces that name it do not leave it missing.
  auto face = [](int k, const char* material) {
    const std::string z = std::to_string(k);
    return "{\"outer\": [[0, 0, " + z + "], [1, 0, " + z + "], [0, 1, " + z + "]], \"front_material\": \"" +
           material + "\"}";
  };
  const std::string faces = face(0, "Wall") + ", " + face(1, "Wall") + ", " + face(2, "Same") + ", " +
                            face(3, "Wall") + ", " + face(4, "Same") + ", " + face(5, "Wall");
  for (const char* failures : {"", R"({"operation": "TextureWriter.WriteTexture", "call": 1, "times": 3})"}) {
    SCOPED_TRACE(failures);
    const std::string model = Model(R"({"format": "vmk-model", "version": 1, "materials": [
        {"name": "Wall", "texture": {"file": "C:\\tex\\brick.jpg", "writer_name": "wall.jpg"}},
        {"name": "Same", "texture": {"file": "C:\\tex\\same.jpg"}}],
      "entities": {"faces": [)" + faces + "]}, \"failures\": [" + failures + "]}");
    const Outcome outcome = Export(model, {});
    ASSERT_EQ(outcome.hr, S_OK);
    std::vector<std::string> named;
    for (size_t at = outcome.xml.find("<Face"); at != std::string::npos; at = outcome.xml.find("<Face", at + 1)) {
      const size_t line_end = outcome.xml.find('\n', at);
      const size_t next = outcome.xml.find('\n', line_end + 1);
      const std::string line = outcome.xml.substr(line_end + 1, next - line_end - 1);
      named.push_back(line.find("<F_UV_File") != std::string::npos ? line : "");
    }
    const std::string wall = "    <F_UV_File \"wall.png\" >\r";
    EXPECT_EQ(named, (std::vector<std::string>{wall, wall, "", wall, "", wall}));
    EXPECT_TRUE(Exists(m_images + "wall.png"));
  }
}

TEST_F(ExportTest, ImageFolderThatIsALinkIsNotCleaned) {
  // The image folder replaced by a link to a folder elsewhere.
  const std::string elsewhere = m_tmp + "/elsewhere";
  ASSERT_TRUE(fs::create_directories(elsewhere));
  WriteFileBytes(elsewhere + "/precious.png", "precious");
  fs::remove_all(m_images);
  fs::create_directory_symlink(elsewhere, m_images.substr(0, m_images.size() - 1));

  CExportOptions options;
  CXMLExporter exporter(&options);
  exporter.CleanTextureDirectory();
  EXPECT_EQ(ReadFileBytes(elsewhere + "/precious.png"), "precious");
}

TEST_F(ExportTest, FailedTextureWriteMakesMaterialsSaveTheirOwnPngFiles) {
  // Without PNG conversion a material names its texture file as it is; once
  // writing all textures failed, it saves and names a PNG file itself.
  struct Case {
    const char* failures;
    const char* path_line;
    bool png_saved;
  };
  const Case cases[] = {
      {"", "<Path> @TMP@/VMK_Images/brick.jpg </Path>", false},
      {R"({"operation": "TextureWriter.WriteAllTextures"})", "<Path> @TMP@/VMK_Images/brick.png </Path>", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failures);
    const std::string model = Model(std::string(R"({"format": "vmk-model", "version": 1,
      "materials": [{"id": 10, "name": "Brick", "texture": {"file": "C:\\tex\\brick.jpg"}}],
      "entities": {"faces": [{"id": 20, "front_material": "Brick", "outer": [[0, 0, 0], [1, 0, 0], [1, 1, 0]]}]},
      "failures": [)") + c.failures + "]}");
    Flags flags;
    flags.png = false;
    const Outcome outcome = Export(model, flags);
    EXPECT_EQ(outcome.hr, S_OK);
    EXPECT_NE(outcome.xml.find(c.path_line), std::string::npos);
    EXPECT_EQ(Exists(m_images + "brick.png"), c.png_saved);
  }
}

// ---- failures -------------------------------------------------------------------------

TEST_F(ExportTest, HugeCoordinatesKeepTheirFullFixedText) {
  // Numbers of 1e14 and more take the general formatter: their "%8.4lf"
  // text is longer than any short form.
  const Outcome outcome = Export(Model(R"({"format": "vmk-model", "version": 1, "entities": {"faces": [
    {"outer": [[1e20, 0, 0], [-3e300, 1, 0], [0, 123456789012345.5, 0]]}]}})"), {});
  ASSERT_EQ(outcome.hr, S_OK);
  char expected[400];
  std::snprintf(expected, sizeof expected, "<Vertex x=\"%8.4lf\" y=\"%8.4lf\" z=\"%8.4lf\">\r\n", -3e300, 1.0, 0.0);
  EXPECT_NE(outcome.xml.find(expected), std::string::npos) << outcome.xml;
  std::snprintf(expected, sizeof expected, "<Vertex x=\"%8.4lf\" y=\"%8.4lf\" z=\"%8.4lf\">\r\n", 1e20, 0.0, 0.0);
  EXPECT_NE(outcome.xml.find(expected), std::string::npos);
  std::snprintf(expected, sizeof expected, "<Vertex x=\"%8.4lf\" y=\"%8.4lf\" z=\"%8.4lf\">\r\n", 0.0,
                123456789012345.5, 0.0);
  EXPECT_NE(outcome.xml.find(expected), std::string::npos);
}

TEST_F(ExportTest, StrictFailureInOptionsEndsTheFileAfterTheCurrentView) {
  // The first call is the driver's colour-by-layer probe; the second is the
  // options section's.
  const std::string model = Model(R"({"format": "vmk-model", "version": 1,
    "view": {"width": 640, "height": 480},
    "options": [{"name": "UnitsOptions", "options": [{"key": "LengthUnit", "type": "I4", "value": 0}]}],
    "failures": [{"operation": "ModelDocument.GetOptionsManager", "call": 2, "result": "0x80004001"}]})");
  const Outcome outcome = Export(model, {});
  EXPECT_EQ(outcome.hr, E_NOTIMPL);
  EXPECT_EQ(outcome.xml,
            "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n"
            "<SkpToXML xmlversion=\"1.0\" skpversion=\"5.0\" units=\"inches\">\r\n"
            "{\r\n"
            "  <SkpHeader>\r\n"
            "  {\r\n"
            "    <CurrentView>\r\n"
            "    {\r\n"
            "      <ViewWidth> value=\"640\" />\r\n"
            "      <ViewHeight> value=\"480\" />\r\n"
            "      <IsThumbnail> value=\"0\" />\r\n"
            "    }\r\n"
            "    </CurrentView>\r\n");
}

TEST_F(ExportTest, ProbeFailureIsThrownToTheDriver) {
  const std::string model = Model(R"({"format": "vmk-model", "version": 1,
    "options": [{"name": "PageOptions", "options": [{"key": "DisplayColorByLayer", "value": true}]}],
    "failures": [{"operation": "AttributeEntry.GetValue", "call": 1}]})");
  const Outcome outcome = Export(model, {});
  EXPECT_TRUE(outcome.probe_failed);
  EXPECT_EQ(outcome.hr, E_FAIL);
}

TEST_F(ExportTest, LenientFailuresLeaveOutTheirLinesOnly) {
  // A camera without eye and field of view, a layer without name, a page
  // without name: exactly those lines are missing, all else is as without
  // the failures.
  const std::string model_text = R"({"format": "vmk-model", "version": 1,
    "camera": {"eye": [1, 2, 3], "target": [0, 0, 0]},
    "layers": [{"id": 1, "name": "Layer0"}],
    "pages": [{"id": 5, "name": "P"}])";
  const Outcome whole = Export(Model(model_text + "}"), {true, false, false});
  ASSERT_EQ(whole.hr, S_OK);
  const Outcome outcome = Export(Model(model_text + R"(,
    "failures": [{"operation": "ModelCamera.GetEye"}, {"operation": "ModelCamera.GetFieldOfView"},
                 {"operation": "ModelLayer.GetName"}, {"operation": "ModelPage.GetName"}]})"),
                                 {true, false, false});
  ASSERT_EQ(outcome.hr, S_OK);
  for (const char* gone : {"<Eye>", "<FieldOfView>", "<Name>"}) {
    EXPECT_NE(whole.xml.find(gone), std::string::npos) << gone;
    EXPECT_EQ(outcome.xml.find(gone), std::string::npos) << gone;
  }
  EXPECT_EQ(WithoutElements(outcome.xml, "Eye FieldOfView Name"), WithoutElements(whole.xml, "Eye FieldOfView Name"));
  ASSERT_GE(outcome.xml.size(), 11u);
  EXPECT_EQ(outcome.xml.substr(outcome.xml.size() - 11), "</SkpToXML>") << "the document is complete";
}

TEST_F(ExportTest, AttributeEntriesEndAtTheFirstFetchThatIsNotOneWholeElement) {
  const char* cases[] = {
      R"({"operation": "IEnumVARIANT.Next", "call": 2, "result": "S_FALSE"})",
      R"({"operation": "IEnumVARIANT.Next", "call": 2, "null": true})",
      R"({"operation": "IEnumVARIANT.Next", "call": 2, "result": "E_FAIL"})",
  };
  for (const char* failure : cases) {
    SCOPED_TRACE(failure);
    const Outcome outcome = Export(Model(std::string(R"({"format": "vmk-model", "version": 1,
      "attributes": [{"name": "D", "entries": [{"key": "A", "value": 1}, {"key": "B", "value": 2},
                                               {"key": "C", "value": 3}]}],
      "failures": [)") + failure + "]}"), {});
    EXPECT_EQ(outcome.hr, S_OK);
    EXPECT_NE(outcome.xml.find("<Count>3</Count>\r\n      <Option name=\"A\" value=\"1\" />\r\n"
                               "      </AttributeDictionary>"),
              std::string::npos);
    EXPECT_EQ(outcome.xml.find("name=\"B\""), std::string::npos);
  }
}

TEST_F(ExportTest, ReaderCallsEndTheExportOnlyWhereTheyMust) {
  // One reader call of the villa made to fail: a strict call ends the export
  // with its code; a lenient one leaves a complete file that differs from
  // the villa's own only where the call's line or file is missing.
  struct Case {
    const char* failure;
    bool strict;
    const char* missing_file;  // lenient: a file of the image folder not written, or ""
    const char* elements;      // lenient: the elements left out or changed, or ""
  };
  const Case cases[] = {
      {R"({"operation": "OptionsProvider.GetName"})", true, "", ""},
      {R"({"operation": "ModelPage.UseHidden"})", true, "", ""},
      {R"({"operation": "ModelPage.GetHiddenLayers"})", true, "", ""},
      {R"({"operation": "NamedAttributeSet.GetCount"})", true, "", ""},
      {R"({"operation": "AttributeEntry.GetKey"})", true, "", ""},
      {R"({"operation": "ModelMaterial.GetColor"})", true, "", ""},
      {R"({"operation": "ModelTexture.GetFileName"})", true, "", ""},
      {R"({"operation": "ModelComponentDefinition.GetGuid"})", true, "", ""},
      {R"({"operation": "ModelComponentDefinition.GetInsertionPoint"})", true, "", ""},
      {R"({"operation": "DisplayElement.GetLayer"})", true, "", ""},
      {R"({"operation": "ModelComponentInstance.GetDefinition"})", true, "", ""},
      {R"({"operation": "ModelTransform.GetMatrix", "id": 200})", true, "", ""},  // an instance's transform
      {R"({"operation": "ModelGroup.GetName"})", true, "", ""},
      {R"({"operation": "ModelImage.GetRotation"})", true, "", ""},
      {R"({"operation": "ModelEdge.IsSoft"})", true, "", ""},
      {R"({"operation": "TextureWriter.LoadFaceTexture"})", true, "", ""},
      {R"({"operation": "FaceMesh.GetPolygonPoint"})", true, "", ""},
      {R"({"operation": "ModelView.GetViewSize"})", false, "", "ViewWidth ViewHeight"},
      {R"({"operation": "ModelCamera.GetNear"})", false, "", "Near"},
      {R"({"operation": "ModelPage.GetCamera"})", false, "", "SkpCamera"},
      {R"({"operation": "ModelLayer.GetColor"})", false, "", "Color"},
      {R"({"operation": "ModelLayer.IsVisible"})", false, "", "Visible GroupInstance"},
      {R"({"operation": "PointValue.GetPoint"})", false, "", "Origin InsertionPoint"},
      {R"({"operation": "ModelTransform.GetMatrix", "id": 220})", false, "", "ImageTransform"},  // a placed image's own matrix
      {R"({"operation": "ModelBoundingBox.GetMinPoint"})", false, "", "ComponentBoundingBox"},
      {R"({"operation": "ModelEdge.GetFaces"})", false, "", "EdgeLine"},
      {R"({"operation": "FaceUvHelper.GetFrontUVQ"})", false, "", "TextureCoord"},
      {R"({"operation": "FaceMesh.GetNormal"})", false, "", "VertexNormal"},
      {R"({"operation": "ModelFace.GetMesh"})", false, "", "Face"},
      {R"({"operation": "ModelTexture.SaveImage"})", false, "brick.png", ""},
      {R"({"operation": "ThumbnailSource.SaveThumbnail"})", false, "VMK_Window_thumbnail.png", ""},
      {R"({"operation": "TextureWriter.WriteTexture"})", false, "site plan.png", ""},
      {R"({"operation": "TextureWriter.WriteAllTextures"})", false, "brick.jpg", ""},
  };
  const std::string villa_path = SourceDir() + "/examples/villa.skp";
  const Flags flags{true, true, false};
  const Outcome whole = Export(villa_path, flags);
  ASSERT_EQ(whole.hr, S_OK);
  for (const Case& c : cases) {
    if (*c.missing_file) {
      EXPECT_TRUE(Exists(m_images + c.missing_file)) << c.missing_file;
    }
  }
  std::string villa = ReadFileBytes(villa_path);
  villa.resize(villa.rfind('}'));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failure);
    const Outcome outcome = Export(Model(villa + ", \"failures\": [" + c.failure + "]}"), flags);
    ASSERT_TRUE(outcome.opened);
    EXPECT_EQ(outcome.hr, c.strict ? E_FAIL : S_OK);
    const bool complete = outcome.xml.size() >= 11 && outcome.xml.compare(outcome.xml.size() - 11, 11, "</SkpToXML>") == 0;
    EXPECT_EQ(complete, !c.strict);
    if (c.strict) continue;
    // Exactly the expected line, block or file is missing or changed;
    // everything else is as in the whole export.
    if (*c.missing_file) {
      EXPECT_FALSE(Exists(m_images + c.missing_file));
    }
    if (*c.elements) {
      EXPECT_NE(outcome.xml, whole.xml);
    }
    EXPECT_EQ(WithoutElements(outcome.xml, c.elements), WithoutElements(whole.xml, c.elements));
  }
}

TEST_F(ExportTest, StrictFailureInGeometryKeepsWhatWasWritten) {
  const std::string model = Model(R"({"format": "vmk-model", "version": 1,
    "entities": {"faces": [{"id": 7, "outer": [[0, 0, 0], [1, 0, 0], [1, 1, 0]]}]},
    "failures": [{"operation": "FaceMesh.GetPolygonPointCount", "result": "E_UNEXPECTED"}]})");
  const Outcome outcome = Export(model, {});
  EXPECT_EQ(outcome.hr, E_UNEXPECTED);
  const std::string tail = "  <Geometry>\r\n  {\r\n";
  ASSERT_GE(outcome.xml.size(), tail.size());
  EXPECT_EQ(outcome.xml.substr(outcome.xml.size() - tail.size()), tail);
}

TEST_F(ExportTest, FileThatCannotBeOpenedGivesFailAndNoFile) {
  CExportOptions options;
  CXMLExporter exporter(&options);
  const std::string path = m_tmp + "/missing/folder/x.xml";
  EXPECT_EQ(exporter.Export(platform::NarrowToWide(path).c_str(), nullptr), E_FAIL);
  EXPECT_FALSE(Exists(path));
}

TEST_F(ExportTest, FailedWriteIsAFailedExport) {
  if (!Exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  IUnknown* application = CSkpModelFactory::GetSkpApplication();
  ASSERT_NE(application, nullptr);
  ComRef<IUnknown> app(application);
  ComRef<ReaderApplication> reader;
  QueryInto(app.Get(), IID_ReaderApplication, reader);
  ComRef<ModelDocument> document;
  reader->OpenModel(platform::NarrowToWide(SourceDir() + "/examples/room.skp").c_str(), document.Out());
  ASSERT_TRUE(document);
  CExportOptions options;
  CXMLExporter exporter(&options);
  EXPECT_EQ(exporter.Export(u"/dev/full", document.Get()), E_FAIL);
}

// ---- progress file ----------------------------------------------------------------------

TEST_F(ExportTest, ProgressFileHoldsTheLastStepReached) {
  struct Case {
    const char* failure;  // injected, or "" for a complete export
    Flags flags;
    const char* line;
  };
  const Case cases[] = {
      {"", {}, "XML Geometry Complete;45 \r\n"},
      {R"({"operation": "ModelDocument.GetLayers"})", {}, "Writing Layers;15 \r\n"},
      {R"({"operation": "ModelDocument.GetPages"})", {true, false, false}, "Writing Page Views;7 \r\n"},
      {R"({"operation": "ModelDocument.GetComponentDefinitions"})", {}, "Writing XML Component Definitions;22 \r\n"},
      {R"({"operation": "DocumentHost.GetTextureWriter"})", {}, "Writing Texure Files;5 \r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string model = Model(std::string(R"({"format": "vmk-model", "version": 1, "failures": [)") +
                                    c.failure + "]}");
    const std::string progress = m_tmp + "/progress.txt";
    const Outcome outcome = Export(model, c.flags, progress);
    EXPECT_EQ(SUCCEEDED(outcome.hr), std::string(c.failure).empty());
    EXPECT_EQ(ReadFileBytes(progress), c.line);
  }
}

// A model whose definitions each hold two instances of the next one: the
// walk doubles at every level, and nearly all of it lies below the one
// instance of the top level.
std::string DoublingModel(int depth) {
  std::string definitions;
  for (int i = 0; i < depth; ++i) {
    const std::string next = "D" + std::to_string(i + 1);
    definitions += "{\"name\": \"D" + std::to_string(i) + "\", \"entities\": {\"instances\": [{\"definition\": \"" +
                   next + "\"}, {\"definition\": \"" + next + "\"}]}},\n";
  }
  definitions += "{\"name\": \"D" + std::to_string(depth) +
                 "\", \"entities\": {\"faces\": [{\"outer\": [[0, 0, 0], [1, 0, 0], [0, 1, 0]]}]}}";
  return R"({"format": "vmk-model", "version": 1, "definitions": [)" + definitions +
         R"(], "entities": {"instances": [{"definition": "D0"}]})";
}

TEST_F(ExportTest, ProgressGrowsThroughTheGeometryWalk) {
  // The walk stopped by a reader failure at about three quarters of the
  // instances: the progress file shows how far it went.
  const int depth = 7;  // 255 instances, each asked for its definition twice (textures, geometry)
  const std::string progress = m_tmp + "/progress.txt";
  const Outcome outcome =
      Export(Model(DoublingModel(depth) + R"(, "failures": [{"operation": "ModelComponentInstance.GetDefinition",
                                                              "call": 450}]})"),
             {}, progress);
  EXPECT_EQ(outcome.hr, E_FAIL);
  const std::string line = ReadFileBytes(progress);
  ASSERT_EQ(line.rfind("Writing XML Geometry;", 0), 0u) << line;
  const int value = std::atoi(line.c_str() + std::strlen("Writing XML Geometry;"));
  EXPECT_GT(value, 35) << line;
  EXPECT_LT(value, 45) << line;
}

TEST_F(ExportTest, FailedWriteStopsTheWalkWithAMessage) {
  if (!Exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  std::vector<std::string> boxes;
  platform::SetMessageBoxSink([&](const std::string& caption, const std::string& text) {
    boxes.push_back(caption + ": " + text);
  });
  IUnknown* application = CSkpModelFactory::GetSkpApplication();
  ASSERT_NE(application, nullptr);
  ComRef<IUnknown> app(application);
  ComRef<ReaderApplication> reader;
  QueryInto(app.Get(), IID_ReaderApplication, reader);
  ComRef<ModelDocument> document;
  reader->OpenModel(platform::NarrowToWide(Model(DoublingModel(12) + "}")).c_str(), document.Out());
  ASSERT_TRUE(document);
  CExportOptions options;
  CXMLExporter exporter(&options);
  exporter.m_strProgressPath = m_tmp + "/progress.txt";
  EXPECT_EQ(exporter.Export(u"/dev/full", document.Get()), E_FAIL);
  platform::SetMessageBoxSink(nullptr);
  // The walk of the 8191 instances was never finished.
  const std::string line = ReadFileBytes(m_tmp + "/progress.txt");
  EXPECT_NE(line, "XML Geometry Complete;45 \r\n");
  EXPECT_EQ(line.rfind("Writing XML Geometry;", 0), std::string::npos) << line;
  EXPECT_NE(std::find(boxes.begin(), boxes.end(),
                      "Error: Could not write the XML file /dev/full (is the disk full?). The export stopped.\n"),
            boxes.end());
}

TEST_F(ExportTest, NoProgressPathWritesNoProgressFile) {
  const Outcome outcome = Export(TestData("bare.skp"), {true, false, false});
  ASSERT_EQ(outcome.hr, S_OK);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(m_tmp)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"VMK_Images", "VMK_model.xml"}));
}

// ---- definitions that contain themselves ----------------------------------------------------

TEST_F(ExportTest, DefinitionContainingItselfIsWalkedOncePerPathAndItsThumbnailWrittenOnce) {
  using namespace fake_reader;
  Calls calls;
  auto* definition = new FakeDefinition(5, "Loop", &calls);
  auto* inner = new FakeInstance(11, definition);
  definition->AddInstance(inner);  // the definition holds an instance of itself
  auto* outer = new FakeInstance(10, definition);
  auto* second = new FakeInstance(12, definition);
  auto* document = new FakeDocument({static_cast<ModelComponentDefinition*>(definition)},
                                    {static_cast<ModelComponentInstance*>(outer),
                                     static_cast<ModelComponentInstance*>(second)});
  {
    CExportOptions options;
    CXMLExporter exporter(&options);
    exporter.m_bWriteTexturesAsPng = true;
    const HRESULT hr = exporter.Export(platform::NarrowToWide(m_xml).c_str(), document);
    EXPECT_EQ(hr, S_OK);
  }
  EXPECT_EQ(calls.save_thumbnail, 1);
  EXPECT_TRUE(Exists(m_images + "VMK_Loop_thumbnail.png"));
  ExpectGolden(ReadFileBytes(m_xml), "self_containing.xml");
  definition->Unlink();
  static_cast<ModelDocument*>(document)->Release();
}

TEST_F(ExportTest, NestedDefinitionsAreWalkedWhateverIdsTheReaderGives) {
  // Definitions told apart by their ids would all look "already on the
  // path" when the reader gives no ids, or the same one for each.
  const std::string villa_path = SourceDir() + "/examples/villa.skp";
  const Flags flags{true, true, false};
  auto faces = [](const std::string& xml) {
    size_t n = 0;
    for (size_t at = xml.find("<Face "); at != std::string::npos; at = xml.find("<Face ", at + 1)) ++n;
    return n;
  };
  auto image_files = [this] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(m_images)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const Outcome whole = Export(villa_path, flags);
  ASSERT_EQ(whole.hr, S_OK);
  const std::vector<std::string> whole_files = image_files();
  ASSERT_EQ(faces(whole.xml), 57u);
  std::string villa = ReadFileBytes(villa_path);
  villa.resize(villa.rfind('}'));
  for (const char* failure : {R"({"operation": "ModelComponentDefinition.QueryInterface", "interface": "ModelEntity"})",
                              R"({"operation": "ModelEntity.GetEntityId"})"}) {
    SCOPED_TRACE(failure);
    const Outcome outcome = Export(Model(villa + ", \"failures\": [" + failure + "]}"), flags);
    ASSERT_EQ(outcome.hr, S_OK);
    EXPECT_EQ(faces(outcome.xml), faces(whole.xml));
    EXPECT_EQ(image_files(), whole_files);
  }
}

// ---- lines ----------------------------------------------------------------------------------

// An exporter whose document is the lines that a test gives.
class LineWriter : public CXMLExporter {
 public:
  LineWriter(CExportOptions* options, std::function<void(LineWriter&)> body)
      : CXMLExporter(options), m_body(std::move(body)) {}
  HRESULT WriteDocument() override {
    m_body(*this);
    return S_OK;
  }
  using CXMLWriter::PrintFixedXyz;
  using CXMLWriter::PrintLine;
  using CXMLWriter::WriteRaw;
  void SetLevel(int level) { m_nIndent = level; }

 private:
  std::function<void(LineWriter&)> m_body;
};

TEST(XMLWriterTest, EveryKindOfLineKeepsItsBytesAtTheEndOfTheFilesBlock) {
  // After a filler that leaves `room` bytes of the file's block, one line
  // of each kind, at indentations within and beyond the run of blanks that
  // is copied at once: the lines start at every offset near the block's
  // end, and the file holds exactly the lines put together by hand.
  vmk_testing::ScratchFolder scratch;
  const std::string path = scratch.file("lines.xml");
  const std::string declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n";
  CExportOptions options;
  for (int level : {0, 3, 17}) {
    SCOPED_TRACE(level);
    const std::string b(2 * static_cast<size_t>(level), ' ');
    const std::string lines = b + "{\r\n" + b + "<Plain/>\r\n" + b + "two\r\n\r\nlines\r\n" + b + "7 raw\r\n" + b +
                              "<P x=\"  1.5000\" y=\" -2.2500\" z=\"123456.5000\"/>\r\n" + b + "<Face" + b +
                              " frontMaterial=\"12\"" + b + " layer=\"-3\"" + b + ">\r\n" + b + "<N v=\"42\"/>\r\n" + b +
                              "}\r\n";
    for (size_t room = 0; room <= 240; ++room) {
      // The filler: 'f's and two line ends, written as they stand.
      const std::string filler = std::string(cl_output_file::kBlockSize - room - declaration.size() - 4, 'f') + "\n\n";
      LineWriter writer(&options, [&](LineWriter& w) {
        w.Print("%s", filler.c_str());
        w.SetLevel(level);
        w.PrintLine("{\n");
        w.Print("<Plain/>\n");
        w.Print("two\n\nlines\n");
        w.Indent();
        w.WriteRaw("%d raw\n", 7);
        w.PrintFixedXyz("<P x=\"", 1.5, "\" y=\"", -2.25, "\" z=\"", 123456.5, "\"/>\n");
        w.WriteFaceTag(12, -1, -3);
        w.Print("<N v=\"%d\"/>\n", 42);
        w.PrintLine(std::string_view("}\n"));
      });
      ASSERT_EQ(writer.Export(platform::NarrowToWide(path).c_str(), nullptr), S_OK);
      const std::string expected =
          declaration + filler.substr(0, filler.size() - 2) + "\r\n\r\n" + lines;
      const std::string written = ReadFileBytes(path);
      ASSERT_EQ(written.size(), expected.size()) << room;
      ASSERT_TRUE(written == expected) << room;
    }
  }
}

// ---- pieces ---------------------------------------------------------------------------------

TEST(ExportTextTest, FileNamesFromTheModel) {
  struct Case {
    const char* in;
    const char* file_part;
  };
  for (const Case& c : {Case{"C:\\tex\\brick.jpg", "brick.jpg"}, Case{"/a/b/../c.png", "c.png"}, Case{"..", ""},
                        Case{"x\\..", ""}, Case{"a/.", ""}, Case{"plain", "plain"}}) {
    EXPECT_EQ(TextureFilePart(c.in), c.file_part) << c.in;
  }
  EXPECT_EQ(SafeFileName("a/b\\c:d*e?f\"g<h>i|j\x01k"), "a_b_c_d_e_f_g_h_i_j_k");
  EXPECT_EQ(GetFileExtension("wood_1.JPG"), ".JPG");
  EXPECT_EQ(GetFileExtension("noext"), "");
}

}  // namespace
