// The model reader as the converter binds it: the stand-in library loaded
// through CSkpModelFactory from the program's own folder, every interface
// walked over the example models and checked against the model files, the
// failure rules of model files, and the binding's failures.
#include "SketchUpReader/SkpModelFactory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "Common/XMLExporter/ComRef.h"
#include "platform/files.h"
#include "platform/message_box.h"
#include "platform/paths.h"
#include "tests/support/testing_scratch.h"

namespace {

using nlohmann::json;

// ---- small helpers ----------------------------------------------------------

template <class T>
ComRef<T> Query(IUnknown* object, const GUID& iid) {
  // A refused interface fails the running test but still returns, with an empty reference. A
  // caller that cannot be sure of the interface therefore checks the result before using it, as
  // EntityId does.
  ComRef<T> result;
  EXPECT_EQ(object->QueryInterface(iid, reinterpret_cast<void**>(result.Out())), S_OK);
  return result;
}

// Takes ownership of the string: the text is copied out first and the BSTR is freed here, so the
// pointer passed in is dead after the call. Use it for strings a getter hands over, not for one
// that still belongs to a VARIANT.
std::string TakeText(BSTR text) {
  std::string narrow = platform::BstrToNarrow(text);
  SysFreeString(text);
  return narrow;
}

// The call is evaluated inside a lambda that declares text_, which is why call sites pass &text_
// without declaring it. Everything else is captured by reference. It uses EXPECT because an ASSERT
// returns without a value and could not stand in a lambda that returns a string.
#define TEXT_OF(call)           \
  [&] {                         \
    BSTR text_ = nullptr;       \
    EXPECT_EQ((call), S_OK);    \
    return TakeText(text_);     \
  }()

// Starting from -1 keeps a getter that succeeds without writing, or fails, from passing as an
// empty collection: no expected size is ever -1.
int32_t Count(ItemCollection* c) {
  int32_t n = -1;
  EXPECT_EQ(c->GetCount(&n), S_OK);
  return n;
}

// The cast does not ask the object for its interface, so T must be the interface that the
// collection's items really have. The reference GetItem gave goes to the returned ComRef. Because
// no QueryInterface call is made, this helper does not use up any call that a failure rule is
// counting.
template <class T>
ComRef<T> Item(ItemCollection* c, int32_t index) {
  IUnknown* item = nullptr;
  EXPECT_EQ(c->GetItem(index, &item), S_OK);
  EXPECT_NE(item, nullptr);
  return ComRef<T>(static_cast<T*>(item));
}

// Goes through ModelEntity, so it works for whatever object answers that interface: materials,
// layers, pages, faces and the rest. It gives -1 when the interface or the id cannot be had.
int32_t EntityId(IUnknown* object) {
  ComRef<ModelEntity> entity = Query<ModelEntity>(object, IID_ModelEntity);
  int32_t id = -1;
  if (entity) { EXPECT_EQ(entity->GetEntityId(&id), S_OK); }
  return id;
}

// Packs [red, green, blue] with red in the lowest byte, the order of a Windows COLORREF. For
// example [255, 128, 0] becomes 255 + 128 * 256 = 33023, or 0x0080FF.
uint32_t ColorOf(const json& rgb) {
  return rgb[0].get<uint32_t>() | (rgb[1].get<uint32_t>() << 8) | (rgb[2].get<uint32_t>() << 16);
}

// A plain holder for three coordinates, so that points, vectors and camera directions, which come
// through different interfaces, can all be compared by ExpectPoint.
struct Xyz {
  double x = 0, y = 0, z = 0;
};

// Normals are handed out as ModelPoint objects too, so this also reads them.
Xyz PointOf(ModelPoint* p) {
  Xyz v;
  EXPECT_EQ(p->GetX(&v.x), S_OK);
  EXPECT_EQ(p->GetY(&v.y), S_OK);
  EXPECT_EQ(p->GetZ(&v.z), S_OK);
  return v;
}

// The expected value is an array of three numbers. The tolerance is absolute and applies to each
// coordinate by itself; all three are compared even when the first one differs.
void ExpectPoint(const Xyz& got, const json& expected, double tolerance = 1e-9) {
  EXPECT_NEAR(got.x, expected[0].get<double>(), tolerance);
  EXPECT_NEAR(got.y, expected[1].get<double>(), tolerance);
  EXPECT_NEAR(got.z, expected[2].get<double>(), tolerance);
}

// A fresh folder per test (tests run in parallel).
using TempFolder = vmk_testing::ScratchFolder;

// The width and height of a PNG file, or -1 when it is none.
std::pair<int, int> PngSize(const std::string& path) {
  const std::string bytes = vmk_testing::ReadFileBytes(path);
  // The bytes are copied to unsigned values because 0x89 in a signed char would be -119 and would
  // not equal the signature byte, and because get32 shifts them.
  const std::vector<unsigned char> b(bytes.begin(), bytes.end());
  static const unsigned char kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // A PNG starts with 8 signature bytes and then the header chunk: 4 of length, 4 of type, 13 of
  // data and 4 of checksum, 33 in all. The length test must stay first, since the two tests after
  // it read up to byte 16.
  if (b.size() < 33 || !std::equal(kSignature, kSignature + 8, b.begin()) || std::string(b.begin() + 12, b.begin() + 16) != "IHDR") {
    return {-1, -1};
  }
  // PNG numbers have their highest byte first: 00 00 01 00 reads as 256.
  auto get32 = [&](size_t at) { return static_cast<int>((b[at] << 24) | (b[at + 1] << 16) | (b[at + 2] << 8) | b[at + 3]); };
  // The width follows the signature, the chunk length and the chunk type, at 8 + 4 + 4 = 16; the
  // height comes four bytes later.
  return {get32(16), get32(20)};
}

// A VARIANT of the type given whose field holds the value expected.
template <class T>
void ExpectVariant(const VARIANT& v, VARTYPE vt, T VARIANT::*field, const T& expected) {
  // The member pointer picks which field of the union is read, so the caller must pass the field
  // that belongs to vt.
  EXPECT_EQ(v.vt, vt);
  EXPECT_EQ(v.*field, expected);
}

// Callers pass Wide(...).c_str() straight into a call. The temporary string lives until that full
// expression ends, so the pointer is good for the call but must not be kept.
std::u16string Wide(const std::string& text) { return platform::NarrowToWide(text); }

// The example models are looked up under this folder. Without the variable the current directory
// is used, so the tests must then be started from the source folder.
std::string SourceDir() {
  const char* dir = std::getenv("VMK_SOURCE_DIR");
  return dir ? dir : ".";
}

// A missing or malformed file makes the parser throw, so the test that calls this fails before any
// comparison is made.
json ReadJson(const std::string& path) {
  std::ifstream in(path);
  return json::parse(in);
}

// ---- opening models through the binding ----------------------------------------

class Reader {
 public:
  // A constructor cannot use ASSERT, which returns from the function with a value expression, so
  // failures are noted with EXPECT. With no application app_ stays empty, and Open then gives
  // empty documents instead of calling through null.
  Reader() {
    IUnknown* application = CSkpModelFactory::GetSkpApplication();
    EXPECT_NE(application, nullptr);
    if (application == nullptr) return;
    EXPECT_EQ(application->QueryInterface(IID_ReaderApplication, reinterpret_cast<void**>(app_.Out())), S_OK);
    // The factory passes on one reference and the query adds a second. Exactly one being left
    // shows that neither step took a reference too many.
    EXPECT_EQ(application->Release(), 1u);  // app_ holds the other reference
  }
  // Opens a model; the result code in *code.
  ComRef<ModelDocument> Open(const std::string& path, HRESULT* code = nullptr) {
    // Without an application this returns early and does not write *code, so a caller should
    // preset its variable to a value that its own check would reject.
    ComRef<ModelDocument> document;
    if (!app_) return document;
    const HRESULT hr = app_->OpenModel(Wide(path).c_str(), document.Out());
    if (code) *code = hr;
    return document;
  }

 private:
  // Keeps the application alive as long as the Reader, so several models can be opened one after
  // another through the same object.
  ComRef<ReaderApplication> app_;
};

// ---- the walk, checked against the model file -------------------------------------

class Walk {
 public:
  // The walk borrows the document and the parsed model: it takes no reference on the one and no
  // copy of the other, so both must outlive it. The folder must exist and be fresh, because saved
  // pictures go there and Textures creates a subfolder in it.
  Walk(ModelDocument* document, const json& model, const std::string& folder)
      : doc_(document), model_(model), folder_(folder) {}

  // Container collects faces, images, instances and groups while it walks, and Textures uses them
  // up, so Textures must come last. A failed ASSERT leaves only the method it stands in, so the
  // later steps still run. Walk a document only once per object: a second run would find the
  // images folder already there.
  void All() {
    View();
    Options();
    Camera();
    Materials();
    Layers();
    Pages();
    {
      // The braces around this block end the trace note with it, so failures in later steps are
      // not labelled with this one.
      SCOPED_TRACE("document attributes");
      ComRef<AttributeHolder> holder = Query<AttributeHolder>(doc_, IID_AttributeHolder);
      Attributes(holder.Get(), model_.value("attributes", json::array()));
    }
    Definitions();
    {
      SCOPED_TRACE("top-level entities");
      ComRef<EntityContainer> top = Query<EntityContainer>(doc_, IID_EntityContainer);
      Container(top.Get(), model_.value("entities", json::object()));
    }
    Textures();
  }

  // Counts visits, not distinct faces: a definition with six faces that is placed twice adds
  // twelve.
  int faces_seen = 0;
  // Counted in the same way, so an instance inside a definition is counted again for each
  // placement of that definition.
  int instances_seen = 0;

 private:
  // Two kinds of absence are told apart here. A model without a view still answers S_OK and gives
  // a null view, while a model without a thumbnail refuses the ThumbnailSource interface
  // altogether.
  void View() {
    ComRef<DocumentHost> host;
    ASSERT_EQ(doc_->GetDocumentHost(host.Out()), S_OK);
    ComRef<ViewProvider> provider = Query<ViewProvider>(host.Get(), IID_ViewProvider);
    ComRef<ModelView> view;
    ASSERT_EQ(provider->GetCurrentView(view.Out()), S_OK);
    ASSERT_EQ(static_cast<bool>(view), model_.contains("view"));
    if (view) {
      int32_t w = 0, h = 0;
      EXPECT_EQ(view->GetViewSize(&w, &h), S_OK);
      EXPECT_EQ(w, model_["view"]["width"].get<int32_t>());
      EXPECT_EQ(h, model_["view"]["height"].get<int32_t>());
    }
    ThumbnailSource* thumbnail = nullptr;
    // Asked for directly instead of through Query, because Query would fail the test on the
    // refusal that is the right answer for a model without a thumbnail.
    const HRESULT hr = doc_->QueryInterface(IID_ThumbnailSource, reinterpret_cast<void**>(&thumbnail));
    if (!model_.contains("thumbnail")) {
      EXPECT_EQ(hr, E_NOINTERFACE);
      EXPECT_EQ(thumbnail, nullptr);
      return;
    }
    ASSERT_EQ(hr, S_OK);
    // Takes over the reference from the query, so it is released however the method ends.
    ComRef<ThumbnailSource> owned(thumbnail);
    int32_t w = 0, h = 0;
    EXPECT_EQ(thumbnail->GetThumbnailSize(&w, &h), S_OK);
    EXPECT_EQ(w, model_["thumbnail"]["width"].get<int32_t>());
    EXPECT_EQ(h, model_["thumbnail"]["height"].get<int32_t>());
    const std::string path = folder_ + "/model thumbnail.png";
    EXPECT_EQ(thumbnail->SaveThumbnail(Wide(path).c_str()), S_OK);
    // The saved picture must have the very size that the object reported, read back from the PNG
    // header.
    EXPECT_EQ(PngSize(path), std::make_pair(w, h));
  }

  // Serves both options and dictionary entries, since both are handed out as AttributeEntry. The
  // expected type comes from the "type" key or, without it, from the form of the JSON value; it
  // then decides which VARIANT field is compared.
  static void Value(AttributeEntry* entry, const json& expected) {
    SCOPED_TRACE(expected.dump());
    EXPECT_EQ(TEXT_OF(entry->GetKey(&text_)), expected["key"].get<std::string>());
    VARIANT v;
    VariantInit(&v);
    ASSERT_EQ(entry->GetValue(&v), S_OK);
    const json& value = expected["value"];
    std::string type = expected.value("type", "");
    if (type.empty()) {
      // So true is BOOL, 5 is I4, 5.0 is R8, "x" is BSTR and [1, 2, 3] is POINT. The integer test
      // must come before the general number test, which integers pass as well. A vector looks just
      // like a point, so the model file has to name its type.
      type = value.is_boolean() ? "BOOL" : value.is_number_integer() ? "I4" : value.is_number() ? "R8" : value.is_string() ? "BSTR" : "POINT";
    }
    if (type == "I2") {
      ExpectVariant(v, VT_I2, &VARIANT::iVal, value.get<int16_t>());
    } else if (type == "I4") {
      ExpectVariant(v, VT_I4, &VARIANT::lVal, value.get<int32_t>());
    } else if (type == "UI4") {
      ExpectVariant(v, VT_UI4, &VARIANT::ulVal, value.get<uint32_t>());
    } else if (type == "R4") {
      ExpectVariant(v, VT_R4, &VARIANT::fltVal, value.get<float>());  // the same float from the same text
    } else if (type == "R8") {
      ExpectVariant(v, VT_R8, &VARIANT::dblVal, value.get<double>());
    } else if (type == "BOOL") {
      // VARIANT_TRUE is -1 and not 1, so the JSON boolean is translated before the comparison.
      ExpectVariant(v, VT_BOOL, &VARIANT::boolVal, value.get<bool>() ? VARIANT_TRUE : VARIANT_FALSE);
    } else if (type == "BSTR") {
      EXPECT_EQ(v.vt, VT_BSTR);
      // The string still belongs to the VARIANT and is freed by VariantClear below. It is only
      // copied here; TakeText would free it a first time.
      EXPECT_EQ(platform::BstrToNarrow(v.bstrVal), value.get<std::string>());
    } else if (type == "DATE") {
      EXPECT_EQ(v.vt, VT_DATE);
      platform::DateTimeParts p;
      // The date is split into calendar parts and written as "YYYY-MM-DD hh:mm:ss", the form the
      // model file uses. Those 19 characters and the terminator fit the buffer.
      ASSERT_TRUE(platform::DateToParts(v.date, &p));
      char text[32];
      std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", p.year, p.month, p.day, p.hour, p.minute, p.second);
      EXPECT_EQ(text, value.get<std::string>());
    } else if (type == "POINT" || type == "VECTOR") {
      // Points and vectors have no VARIANT type of their own. They come as objects, and the
      // interface the object answers tells which of the two it is.
      ASSERT_EQ(v.vt, VT_UNKNOWN);
      ASSERT_NE(v.punkVal, nullptr);
      Xyz got;
      if (type == "POINT") {
        ComRef<PointValue> point = Query<PointValue>(v.punkVal, IID_PointValue);
        ASSERT_TRUE(point);
        EXPECT_EQ(point->GetPoint(&got.x, &got.y, &got.z), S_OK);
        VectorValue* none = nullptr;
        // A point that also answered VectorValue could be taken for a vector by a reader that asks
        // for that interface first.
        EXPECT_EQ(v.punkVal->QueryInterface(IID_VectorValue, reinterpret_cast<void**>(&none)), E_NOINTERFACE);
      } else {
        ComRef<VectorValue> vector = Query<VectorValue>(v.punkVal, IID_VectorValue);
        ASSERT_TRUE(vector);
        EXPECT_EQ(vector->GetVector(&got.x, &got.y, &got.z), S_OK);
      }
      ExpectPoint(got, value);
    } else {
      ADD_FAILURE() << "a type the walk does not know: " << type;
    }
    // Frees the string or releases the object that GetValue put into v.
    VariantClear(&v);
  }

  // Goes from the manager to a provider by VARIANT index, from there to its OptionList by query,
  // and on to each option, which Value compares. Providers and options must come in the order of
  // the model file.
  void Options() {
    ComRef<OptionsManager> manager;
    ASSERT_EQ(doc_->GetOptionsManager(manager.Out()), S_OK);
    const json providers = model_.value("options", json::array());
    int32_t count = -1;
    ASSERT_EQ(manager->GetCount(&count), S_OK);
    ASSERT_EQ(count, static_cast<int32_t>(providers.size()));
    for (int32_t i = 0; i < count; ++i) {
      // GetProvider takes its index as a VARIANT, so the type tag must be set along with the
      // number.
      VARIANT index;
      VariantInit(&index);
      index.vt = VT_I4;
      index.lVal = i;
      ComRef<OptionsProvider> provider;
      ASSERT_EQ(manager->GetProvider(index, provider.Out()), S_OK);
      EXPECT_EQ(TEXT_OF(provider->GetName(&text_)), providers[i]["name"].get<std::string>());
      ComRef<OptionList> list = Query<OptionList>(provider.Get(), IID_OptionList);
      const json& options = providers[i]["options"];
      int32_t n = -1;
      ASSERT_EQ(list->GetCount(&n), S_OK);
      ASSERT_EQ(n, static_cast<int32_t>(options.size()));
      for (int32_t k = 0; k < n; ++k) {
        ComRef<AttributeEntry> option;
        ASSERT_EQ(list->GetOption(k, option.Out()), S_OK);
        Value(option.Get(), options[k]);
      }
      ComRef<AttributeEntry> beyond;
      // Indexes start at 0, so n is the first one past the end. It must give the bad-index code
      // and no object.
      EXPECT_EQ(list->GetOption(n, beyond.Out()), DISP_E_BADINDEX);
      EXPECT_FALSE(beyond);
    }
    VARIANT beyond;
    VariantInit(&beyond);
    // The index past the end is passed as a 16-bit integer this time. The answer must still be a
    // bad index, which shows that the manager reads this integer type as well as VT_I4.
    beyond.vt = VT_I2;
    beyond.iVal = static_cast<int16_t>(count);
    ComRef<OptionsProvider> none;
    EXPECT_EQ(manager->GetProvider(beyond, none.Out()), DISP_E_BADINDEX);
  }

  // Used for the document's camera and for page cameras alike. Eye, target and up must be in the
  // model file; the other values fall back to the reader's defaults given here, such as a field of
  // view of 35 and a height of 100.
  static void CameraValues(ModelCamera* camera, const json& expected) {
    Xyz p;
    ASSERT_EQ(camera->GetEye(&p.x, &p.y, &p.z), S_OK);
    ExpectPoint(p, expected["eye"]);
    ASSERT_EQ(camera->GetTarget(&p.x, &p.y, &p.z), S_OK);
    ExpectPoint(p, expected["target"]);
    ASSERT_EQ(camera->GetUp(&p.x, &p.y, &p.z), S_OK);
    ExpectPoint(p, expected["up"]);
    ASSERT_EQ(camera->GetDirection(&p.x, &p.y, &p.z), S_OK);
    const json& eye = expected["eye"];
    const json& target = expected["target"];
    const double dx = target[0].get<double>() - eye[0].get<double>(), dy = target[1].get<double>() - eye[1].get<double>(),
                 dz = target[2].get<double>() - eye[2].get<double>();
    // The direction is target minus eye, scaled to length 1. With the eye at (0, 0, 0) and the
    // target at (0, 3, 4) the length is 5 and the direction (0, 0.6, 0.8). Eye and target must
    // differ, or the division has no meaning.
    const double length = std::sqrt(dx * dx + dy * dy + dz * dz);
    ExpectPoint(p, json::array({dx / length, dy / length, dz / length}), 1e-12);
    int32_t parallel = -1, fov_is_height = -1;
    ASSERT_EQ(camera->IsParallel(&parallel), S_OK);
    EXPECT_EQ(parallel, expected.value("parallel", false) ? 1 : 0);
    ASSERT_EQ(camera->IsFieldOfViewHeight(&fov_is_height), S_OK);
    // Expected to be 1 whatever the model file says: no key of the file is consulted for it.
    EXPECT_EQ(fov_is_height, 1);
    double value = -1;
    ASSERT_EQ(camera->GetFieldOfView(&value), S_OK);
    EXPECT_DOUBLE_EQ(value, expected.value("fov", 35.0));
    ASSERT_EQ(camera->GetHeight(&value), S_OK);
    EXPECT_DOUBLE_EQ(value, expected.value("height", 100.0));
    ASSERT_EQ(camera->GetAspect(&value), S_OK);
    EXPECT_DOUBLE_EQ(value, expected.value("aspect", 1.5));
    ASSERT_EQ(camera->GetNear(&value), S_OK);
    EXPECT_DOUBLE_EQ(value, expected.value("near", 1.0));
    ASSERT_EQ(camera->GetFar(&value), S_OK);
    EXPECT_DOUBLE_EQ(value, expected.value("far", 100000.0));
    ASSERT_EQ(camera->GetImageWidth(&value), S_OK);
    EXPECT_DOUBLE_EQ(value, expected.value("image_width", 0.0));
  }

  void Camera() {
    ComRef<ModelCamera> camera;
    ASSERT_EQ(doc_->GetCamera(camera.Out()), S_OK);
    // A model without a camera gives S_OK and a null camera, so the presence of the object is
    // compared with the presence of the key before anything is read.
    ASSERT_EQ(static_cast<bool>(camera), model_.contains("camera"));
    if (camera) CameraValues(camera.Get(), model_["camera"]);
  }

  std::string MaterialName(ModelMaterial* material) { return TEXT_OF(material->GetName(&text_)); }

  // Items are matched by position, so the collection must keep the order of the model file. The
  // walk needs a "materials" list with at least one material, because the checks at the end use
  // the first one.
  void Materials() {
    ComRef<ItemCollection> materials;
    ASSERT_EQ(doc_->GetMaterials(materials.Out()), S_OK);
    const json& expected = model_["materials"];
    ASSERT_EQ(Count(materials.Get()), static_cast<int32_t>(expected.size()));
    for (size_t i = 0; i < expected.size(); ++i) {
      const json& m = expected[i];
      SCOPED_TRACE(m["name"].get<std::string>());
      ComRef<ModelMaterial> material = Item<ModelMaterial>(materials.Get(), static_cast<int32_t>(i));
      EXPECT_EQ(EntityId(material.Get()), m["id"].get<int32_t>());
      EXPECT_EQ(MaterialName(material.Get()), m["name"].get<std::string>());
      uint32_t color = 0;
      ASSERT_EQ(material->GetColor(&color), S_OK);
      EXPECT_EQ(color, ColorOf(m["color"]));
      double alpha = -1;
      int32_t uses_alpha = -1, is_texture = -1, is_color = -1;
      ASSERT_EQ(material->GetAlpha(&alpha), S_OK);
      ASSERT_EQ(material->UsesAlpha(&uses_alpha), S_OK);
      ASSERT_EQ(material->IsTexture(&is_texture), S_OK);
      ASSERT_EQ(material->IsColor(&is_color), S_OK);
      EXPECT_DOUBLE_EQ(alpha, m.value("alpha", 1.0));
      // Alpha counts as used only below 1: a material with 0.5 gives 1, while one with 1.0 or with
      // no alpha in the file gives 0.
      EXPECT_EQ(uses_alpha, m.value("alpha", 1.0) < 1.0 ? 1 : 0);
      // IsTexture and IsColor exclude each other: a material with a texture is not a colour, even
      // though GetColor still answers for it.
      EXPECT_EQ(is_texture, m.contains("texture") ? 1 : 0);
      EXPECT_EQ(is_color, m.contains("texture") ? 0 : 1);
      ComRef<ModelTexture> texture;
      ASSERT_EQ(material->GetTexture(texture.Out()), S_OK);
      ASSERT_EQ(static_cast<bool>(texture), m.contains("texture"));
      if (!texture) continue;
      const json& t = m["texture"];
      EXPECT_EQ(TEXT_OF(texture->GetFileName(&text_)), t["file"].get<std::string>());
      double w = 0, h = 0;
      ASSERT_EQ(texture->GetWidth(&w), S_OK);
      ASSERT_EQ(texture->GetHeight(&h), S_OK);
      EXPECT_DOUBLE_EQ(w, t["width"].get<double>());
      EXPECT_DOUBLE_EQ(h, t["height"].get<double>());
      // The material name becomes part of a file name here and again in Textures, so the names in
      // the example models must be usable as such, without a slash.
      const std::string path = folder_ + "/saved " + m["name"].get<std::string>() + ".png";
      ASSERT_EQ(texture->SaveImage(Wide(path).c_str()), S_OK);
      // A texture whose pixel size is not given in the model file is expected to be saved as a 4
      // by 4 picture.
      const json pixels = t.value("pixels", json::array({4, 4}));
      EXPECT_EQ(PngSize(path), std::make_pair(pixels[0].get<int>(), pixels[1].get<int>()));
    }
    ComRef<ModelMaterial> none;
    IUnknown* beyond = nullptr;
    // Called directly because Item expects success. The size of the list is the first index that
    // is out of range.
    EXPECT_EQ(materials->GetItem(static_cast<int32_t>(expected.size()), &beyond), DISP_E_BADINDEX);
    EXPECT_EQ(beyond, nullptr);
    // A material is an entity but no display element.
    DisplayElement* display = nullptr;
    ComRef<ModelMaterial> first = Item<ModelMaterial>(materials.Get(), 0);
    EXPECT_EQ(first->QueryInterface(IID_DisplayElement, reinterpret_cast<void**>(&display)), E_NOINTERFACE);
    EXPECT_EQ(display, nullptr);
  }

  const json& LayerJson(const std::string& name) {
    for (const json& l : model_["layers"]) {
      if (l["name"] == name) return l;
    }
    static const json kNone;
    ADD_FAILURE() << "no layer " << name;
    return kNone;
  }

  void Layers() {
    ComRef<ItemCollection> layers;
    ASSERT_EQ(doc_->GetLayers(layers.Out()), S_OK);
    const json& expected = model_["layers"];
    ASSERT_EQ(Count(layers.Get()), static_cast<int32_t>(expected.size()));
    for (size_t i = 0; i < expected.size(); ++i) {
      const json& l = expected[i];
      ComRef<ModelLayer> layer = Item<ModelLayer>(layers.Get(), static_cast<int32_t>(i));
      EXPECT_EQ(EntityId(layer.Get()), l["id"].get<int32_t>());
      EXPECT_EQ(TEXT_OF(layer->GetName(&text_)), l["name"].get<std::string>());
      int32_t visible = -1;
      ASSERT_EQ(layer->IsVisible(&visible), S_OK);
      EXPECT_EQ(visible, l.value("visible", true) ? 1 : 0);
      uint32_t color = 0;
      ASSERT_EQ(layer->GetColor(&color), S_OK);
      // A layer without a colour in the file reports white, 0xFFFFFF, not black or a failure.
      EXPECT_EQ(color, l.contains("color") ? ColorOf(l["color"]) : 0xFFFFFFu);
      ComRef<ModelMaterial> material;
      ASSERT_EQ(layer->GetMaterial(material.Out()), S_OK);
      // A layer need not have a material; the call then succeeds and gives null.
      ASSERT_EQ(static_cast<bool>(material), l.contains("material"));
      if (material) { EXPECT_EQ(MaterialName(material.Get()), l["material"].get<std::string>()); }
    }
  }

  // Checks each page in file order: its id and name, its six use flags, its optional camera and
  // the layers it hides.
  void Pages() {
    ComRef<ItemCollection> pages;
    ASSERT_EQ(doc_->GetPages(pages.Out()), S_OK);
    const json& expected = model_["pages"];
    ASSERT_EQ(Count(pages.Get()), static_cast<int32_t>(expected.size()));
    for (size_t i = 0; i < expected.size(); ++i) {
      const json& p = expected[i];
      SCOPED_TRACE(p["name"].get<std::string>());
      ComRef<ModelPage> page = Item<ModelPage>(pages.Get(), static_cast<int32_t>(i));
      EXPECT_EQ(EntityId(page.Get()), p["id"].get<int32_t>());
      EXPECT_EQ(TEXT_OF(page->GetName(&text_)), p["name"].get<std::string>());
      // Pairs a getter with its JSON key and with the value expected when the key is absent, so
      // that one loop covers the six flags. A new flag needs only a new row.
      struct Flag {
        HRESULT (ModelPage::*get)(int32_t*);
        const char* key;
        bool fallback;
      };
      // The fallback for use_camera follows the page itself: true only if the page has a camera.
      // Of the others, use_sketch_cs alone is off when the file is silent.
      const Flag flags[] = {
          {&ModelPage::UseCamera, "use_camera", p.contains("camera")},
          {&ModelPage::UseRenderingOptions, "use_rendering_options", true},
          {&ModelPage::UseShadowInfo, "use_shadow_info", true},
          {&ModelPage::UseSketchCS, "use_sketch_cs", false},
          {&ModelPage::UseHidden, "use_hidden", true},
          {&ModelPage::UseHiddenLayers, "use_hidden_layers", true},
      };
      for (const Flag& f : flags) {
        int32_t value = -1;
        // The member pointer is called on the page object; the key is printed on failure, because
        // the line is the same for each flag.
        ASSERT_EQ((page.Get()->*f.get)(&value), S_OK) << f.key;
        EXPECT_EQ(value, p.value(f.key, f.fallback) ? 1 : 0) << f.key;
      }
      ComRef<ModelCamera> camera;
      ASSERT_EQ(page->GetCamera(camera.Out()), S_OK);
      ASSERT_EQ(static_cast<bool>(camera), p.contains("camera"));
      if (camera) CameraValues(camera.Get(), p["camera"]);
      ComRef<ItemCollection> hidden;
      ASSERT_EQ(page->GetHiddenLayers(hidden.Out()), S_OK);
      const json names = p.value("hidden_layers", json::array());
      // A page without the "hidden_layers" key must give an empty collection, not a null one. The
      // names are compared in the order listed.
      ASSERT_EQ(Count(hidden.Get()), static_cast<int32_t>(names.size()));
      for (size_t k = 0; k < names.size(); ++k) {
        ComRef<ModelLayer> layer = Item<ModelLayer>(hidden.Get(), static_cast<int32_t>(k));
        EXPECT_EQ(TEXT_OF(layer->GetName(&text_)), names[k].get<std::string>());
      }
    }
  }

  // Serves the document, definitions and instances. An attribute is a dictionary unless its "kind"
  // says "face_uv" or "other", and only dictionaries have entries to walk.
  void Attributes(AttributeHolder* holder, const json& expected) {
    ASSERT_NE(holder, nullptr);
    ComRef<ItemCollection> attributes;
    ASSERT_EQ(holder->GetAttributes(attributes.Out()), S_OK);
    ASSERT_EQ(Count(attributes.Get()), static_cast<int32_t>(expected.size()));
    for (size_t i = 0; i < expected.size(); ++i) {
      const json& a = expected[i];
      ComRef<IUnknown> attribute = Item<IUnknown>(attributes.Get(), static_cast<int32_t>(i));
      const std::string kind = a.value("kind", "dictionary");
      NamedAttributeSet* set = nullptr;
      FaceUvAttribute* uv = nullptr;
      // Both interfaces are asked for on each attribute, so that a dictionary that also answered
      // as a UV attribute, or the other way round, would be noticed. The raw pointers start as
      // null and allow for a refusal, which Query would report as a failure.
      const HRESULT is_set = attribute->QueryInterface(IID_NamedAttributeSet, reinterpret_cast<void**>(&set));
      const HRESULT is_uv = attribute->QueryInterface(IID_FaceUvAttribute, reinterpret_cast<void**>(&uv));
      // Wrapped at once, so that both references are released on each way out of the loop body,
      // including the two continue statements below.
      ComRef<NamedAttributeSet> owned_set(set);
      ComRef<FaceUvAttribute> owned_uv(uv);
      EXPECT_EQ(is_set, kind == "dictionary" ? S_OK : E_NOINTERFACE);
      EXPECT_EQ(is_uv, kind == "face_uv" ? S_OK : E_NOINTERFACE);
      ComRef<ModelEntity> entity = Query<ModelEntity>(attribute.Get(), IID_ModelEntity);
      const std::string type_name = TEXT_OF(entity->GetTypeName(&text_));
      // An attribute of another kind answers neither interface, so its type name is all there is
      // to compare.
      if (kind == "other") {
        EXPECT_EQ(type_name, a["type_name"].get<std::string>());
        continue;
      }
      EXPECT_EQ(type_name, kind == "dictionary" ? "AttributeDictionary" : "FaceTextureCoordsAttribute");
      // A UV attribute ends here, since it has no name, count or entries of the dictionary kind.
      if (!set) continue;
      EXPECT_EQ(TEXT_OF(set->GetName(&text_)), a["name"].get<std::string>());
      int32_t count = -1;
      ASSERT_EQ(set->GetCount(&count), S_OK);
      // The model file may state a count that differs from the number of its entries. GetCount
      // must then give the stated count, while the enumerator still delivers the entries that are
      // really listed.
      EXPECT_EQ(count, a.value("count", static_cast<int32_t>(a["entries"].size())));
      ComRef<IUnknown> enumerator_object;
      ASSERT_EQ(set->GetEnumerator(enumerator_object.Out()), S_OK);
      ComRef<IEnumVARIANT> enumerator = Query<IEnumVARIANT>(enumerator_object.Get(), IID_IEnumVARIANT);
      // One at a time, as the exporter fetches them, until none comes.
      size_t fetched_all = 0;
      for (;;) {
        VARIANT v;
        // Starts at 99 so that the 0 expected at the end must have been written by Next. The
        // VARIANT is not initialised either, so its VT_EMPTY must also come from Next.
        uint32_t fetched = 99;
        const HRESULT hr = enumerator->Next(1, &v, &fetched);
        if (hr != S_OK) {
          EXPECT_EQ(hr, S_FALSE);
          EXPECT_EQ(fetched, 0u);
          EXPECT_EQ(v.vt, VT_EMPTY);
          break;
        }
        ASSERT_EQ(fetched, 1u);
        ASSERT_EQ(v.vt, VT_UNKNOWN);
        // Stops the walk before the list is read past its end, should the enumerator give more
        // entries than the file holds.
        ASSERT_LT(fetched_all, a["entries"].size());
        ComRef<AttributeEntry> entry = Query<AttributeEntry>(v.punkVal, IID_AttributeEntry);
        Value(entry.Get(), a["entries"][fetched_all++]);
        // Drops the reference that Next put into v. The entry stays usable until the end of the
        // round through the reference of its own that Query took.
        VariantClear(&v);
      }
      EXPECT_EQ(fetched_all, a["entries"].size());
      // Reset and a batch fetch give the same entries again.
      ASSERT_EQ(enumerator->Reset(), S_OK);
      // Asks for one more than there are. With three entries the request is for four, three are
      // fetched, and the answer is S_FALSE because the request was not filled.
      std::vector<VARIANT> batch(a["entries"].size() + 1);
      uint32_t fetched = 0;
      EXPECT_EQ(enumerator->Next(static_cast<uint32_t>(batch.size()), batch.data(), &fetched), S_FALSE);
      EXPECT_EQ(fetched, a["entries"].size());
      // The slot past the last entry is cleared too; the vector made it zeroed, which is VT_EMPTY.
      for (VARIANT& v : batch) VariantClear(&v);
    }
  }

  void Definitions() {
    ComRef<ItemCollection> definitions;
    ASSERT_EQ(doc_->GetComponentDefinitions(definitions.Out()), S_OK);
    const json expected = model_.value("definitions", json::array());
    ASSERT_EQ(Count(definitions.Get()), static_cast<int32_t>(expected.size()));
    for (size_t i = 0; i < expected.size(); ++i) {
      ComRef<ModelComponentDefinition> d = Item<ModelComponentDefinition>(definitions.Get(), static_cast<int32_t>(i));
      Definition(d.Get(), expected[i]);
    }
  }

  // Compares only what belongs to the definition itself. Its faces, groups and nested instances
  // are checked when Container reaches an instance of it, so the contents of a definition that is
  // placed nowhere are not compared.
  void Definition(ModelComponentDefinition* d, const json& expected) {
    const std::string name = expected["name"].get<std::string>();
    SCOPED_TRACE("definition " + name);
    EXPECT_EQ(EntityId(d), expected["id"].get<int32_t>());
    EXPECT_EQ(TEXT_OF(d->GetName(&text_)), name);
    EXPECT_EQ(TEXT_OF(d->GetGuid(&text_)), expected["guid"].get<std::string>());
    EXPECT_EQ(TEXT_OF(d->GetPath(&text_)), expected.value("path", ""));
    int32_t internal = -1;
    ASSERT_EQ(d->IsInternal(&internal), S_OK);
    EXPECT_EQ(internal, expected.value("internal", false) ? 1 : 0);
    ComRef<PointValue> insertion;
    ASSERT_EQ(d->GetInsertionPoint(insertion.Out()), S_OK);
    Xyz p;
    ASSERT_EQ(insertion->GetPoint(&p.x, &p.y, &p.z), S_OK);
    ExpectPoint(p, expected.value("insertion_point", json::array({0, 0, 0})));
    ComRef<ThumbnailSource> thumbnail = Query<ThumbnailSource>(d, IID_ThumbnailSource);
    // Definition names go into file names, so the ones in the example models must be usable there.
    const std::string path = folder_ + "/VMK_" + name + "_thumbnail.png";
    EXPECT_EQ(thumbnail->SaveThumbnail(Wide(path).c_str()), S_OK);
    // Unlike the document, a definition is expected to answer ThumbnailSource in any case, with a
    // 16 by 16 picture when the file gives no size.
    const json size = expected.value("thumbnail", json::object({{"width", 16}, {"height", 16}}));
    EXPECT_EQ(PngSize(path), std::make_pair(size["width"].get<int>(), size["height"].get<int>()));
    ComRef<AttributeHolder> holder = Query<AttributeHolder>(d, IID_AttributeHolder);
    Attributes(holder.Get(), expected.value("attributes", json::array()));
  }

  // The result refers into the model, so it stays good as long as the model does. An unknown name
  // is a failure, because an instance must refer to a definition of the file.
  const json& DefinitionJson(const std::string& name) {
    for (const json& d : model_["definitions"]) {
      if (d["name"] == name) return d;
    }
    static const json kNone;
    ADD_FAILURE() << "no definition " << name;
    return kNone;
  }

  // The part that instances, groups, images, faces and edges share. The key names the JSON field
  // of the entity's own material: "material" for instances and groups, "front_material" for faces,
  // and null for images and edges, which are expected never to have one.
  void Display(IUnknown* entity, const json& expected, const char* own_material_key) {
    ComRef<DisplayElement> display = Query<DisplayElement>(entity, IID_DisplayElement);
    ASSERT_TRUE(display);
    int32_t visible = -1;
    ASSERT_EQ(display->IsVisible(&visible), S_OK);
    EXPECT_EQ(visible, expected.value("visible", true) ? 1 : 0);
    ComRef<ModelLayer> layer;
    ASSERT_EQ(display->GetLayer(layer.Out()), S_OK);
    ASSERT_TRUE(layer);
    // An entity without a layer in the file must be on the first layer of the model, never on
    // none.
    EXPECT_EQ(TEXT_OF(layer->GetName(&text_)), expected.value("layer", model_["layers"][0]["name"].get<std::string>()));
    int32_t has_material = -1;
    ASSERT_EQ(display->HasMaterial(&has_material), S_OK);
    // HasMaterial and GetMaterial must agree: either 1 and an object, or 0 and null with S_OK.
    const bool own = own_material_key != nullptr && expected.contains(own_material_key);
    EXPECT_EQ(has_material, own ? 1 : 0);
    ComRef<ModelMaterial> material;
    ASSERT_EQ(display->GetMaterial(material.Out()), S_OK);
    ASSERT_EQ(static_cast<bool>(material), own);
    if (own) { EXPECT_EQ(MaterialName(material.Get()), expected[own_material_key].get<std::string>()); }
    ComRef<ModelBoundingBox> box;
    ASSERT_EQ(display->GetBoundingBox(box.Out()), S_OK);
    ComRef<ModelPoint> low, high;
    ASSERT_EQ(box->GetMinPoint(low.Out()), S_OK);
    ASSERT_EQ(box->GetMaxPoint(high.Out()), S_OK);
    const Xyz a = PointOf(low.Get()), b = PointOf(high.Get());
    // Only the order of the two corners is checked, not where they lie. Equal values are allowed,
    // because a flat face has no extent along its normal.
    EXPECT_LE(a.x, b.x);
    EXPECT_LE(a.y, b.y);
    EXPECT_LE(a.z, b.z);
  }

  // A transform is given either as 16 numbers, compared one by one, or as a move and a turn about
  // the z axis, from which the main entries are worked out. The empty object stands for no move
  // and no turn.
  static void Transform(ModelTransform* transform, const json& expected) {
    double m[16];
    ASSERT_EQ(transform->GetMatrix(m), S_OK);
    if (expected.is_array()) {
      for (int i = 0; i < 16; ++i) EXPECT_DOUBLE_EQ(m[i], expected[i].get<double>()) << i;
      return;
    }
    const json move = expected.value("translate", json::array({0, 0, 0}));
    // The move sits in elements 12 to 14, so the matrix is laid out with the translation in its
    // last group of four.
    EXPECT_DOUBLE_EQ(m[12], move[0].get<double>());
    EXPECT_DOUBLE_EQ(m[13], move[1].get<double>());
    EXPECT_DOUBLE_EQ(m[14], move[2].get<double>());
    // Degrees become radians. A turn of 90 gives about 0 in m[0], 1 in m[1] and -1 in m[4]; the
    // cosine is not exactly 0 in floating point, hence the tolerance.
    const double angle = expected.value("rotate_z", 0.0) * 3.14159265358979323846 / 180.0;
    EXPECT_NEAR(m[0], std::cos(angle), 1e-12);
    EXPECT_NEAR(m[1], std::sin(angle), 1e-12);
    EXPECT_NEAR(m[4], -std::sin(angle), 1e-12);
    EXPECT_DOUBLE_EQ(m[15], 1.0);
  }

  // Compares the five kinds of entity one container holds and calls itself for what lies inside
  // instances and groups. The document, definitions and groups are all read through the same
  // interface. A definition must not contain an instance of itself, directly or through others, or
  // the walk would not end.
  void Container(EntityContainer* container, const json& expected) {
    ASSERT_NE(container, nullptr);
    ComRef<ItemCollection> instances, groups, images, faces, edges;
    ASSERT_EQ(container->GetComponentInstances(instances.Out()), S_OK);
    ASSERT_EQ(container->GetGroups(groups.Out()), S_OK);
    ASSERT_EQ(container->GetImages(images.Out()), S_OK);
    ASSERT_EQ(container->GetFaces(faces.Out()), S_OK);
    ASSERT_EQ(container->GetEdges(edges.Out()), S_OK);
    const json list_instances = expected.value("instances", json::array());
    const json list_groups = expected.value("groups", json::array());
    const json list_images = expected.value("images", json::array());
    const json list_faces = expected.value("faces", json::array());
    const json list_edges = expected.value("edges", json::array());
    // The counts are asserted before any item is fetched, so the indexes of the loops below are in
    // range for both the collection and the JSON list.
    ASSERT_EQ(Count(instances.Get()), static_cast<int32_t>(list_instances.size()));
    ASSERT_EQ(Count(groups.Get()), static_cast<int32_t>(list_groups.size()));
    ASSERT_EQ(Count(images.Get()), static_cast<int32_t>(list_images.size()));
    ASSERT_EQ(Count(faces.Get()), static_cast<int32_t>(list_faces.size()));
    ASSERT_EQ(Count(edges.Get()), static_cast<int32_t>(list_edges.size()));

    for (size_t i = 0; i < list_instances.size(); ++i) {
      const json& e = list_instances[i];
      SCOPED_TRACE("instance " + std::to_string(e["id"].get<int>()));
      ++instances_seen;
      ComRef<ModelComponentInstance> instance = Item<ModelComponentInstance>(instances.Get(), static_cast<int32_t>(i));
      EXPECT_EQ(EntityId(instance.Get()), e["id"].get<int32_t>());
      Display(instance.Get(), e, "material");
      ComRef<ModelTransform> transform;
      ASSERT_EQ(instance->GetTransform(transform.Out()), S_OK);
      Transform(transform.Get(), e.value("transform", json::object()));
      ComRef<AttributeHolder> holder = Query<AttributeHolder>(instance.Get(), IID_AttributeHolder);
      Attributes(holder.Get(), e.value("attributes", json::array()));
      ComRef<ModelComponentDefinition> definition;
      ASSERT_EQ(instance->GetDefinition(definition.Out()), S_OK);
      const std::string name = TEXT_OF(definition->GetName(&text_));
      EXPECT_EQ(name, e["definition"].get<std::string>());
      ComRef<EntityContainer> inside = Query<EntityContainer>(definition.Get(), IID_EntityContainer);
      // The instance has no entities of its own in the file; what lies inside comes from the
      // definition it names. A definition placed twice is therefore walked twice.
      Container(inside.Get(), DefinitionJson(name).value("entities", json::object()));
      // The pointer comes from a temporary ComRef that is released at the end of this line. The
      // local instance still holds the object until AddRef on the next line takes the reference
      // that the list keeps.
      instances_.emplace_back(Query<ModelEntity>(instance.Get(), IID_ModelEntity).Get(), e);
      instances_.back().first->AddRef();
    }
    for (size_t i = 0; i < list_groups.size(); ++i) {
      const json& e = list_groups[i];
      SCOPED_TRACE("group " + std::to_string(e["id"].get<int>()));
      ComRef<ModelGroup> group = Item<ModelGroup>(groups.Get(), static_cast<int32_t>(i));
      EXPECT_EQ(EntityId(group.Get()), e["id"].get<int32_t>());
      EXPECT_EQ(TEXT_OF(group->GetName(&text_)), e.value("name", ""));
      Display(group.Get(), e, "material");
      ComRef<ModelTransform> transform;
      ASSERT_EQ(group->GetTransform(transform.Out()), S_OK);
      Transform(transform.Get(), e.value("transform", json::object()));
      ComRef<EntityContainer> inside = Query<EntityContainer>(group.Get(), IID_EntityContainer);
      Container(inside.Get(), e.value("entities", json::object()));
      // The list keeps a bare pointer, so a reference is added for it on the next line; without
      // that the group could be gone when Textures uses it. Images and faces are kept in the same
      // way, and Textures gives these references back.
      groups_.emplace_back(group.Get(), e);
      group->AddRef();
    }
    for (size_t i = 0; i < list_images.size(); ++i) {
      const json& e = list_images[i];
      SCOPED_TRACE("image " + std::to_string(e["id"].get<int>()));
      ComRef<ModelImage> image = Item<ModelImage>(images.Get(), static_cast<int32_t>(i));
      EXPECT_EQ(EntityId(image.Get()), e["id"].get<int32_t>());
      // Null, because an image has no material key: it must report that it has no material of its
      // own.
      Display(image.Get(), e, nullptr);
      EXPECT_EQ(TEXT_OF(image->GetFileName(&text_)), e["file"].get<std::string>());
      double w = 0, h = 0, rotation = -1;
      int32_t pw = 0, ph = 0;
      ASSERT_EQ(image->GetWidth(&w), S_OK);
      ASSERT_EQ(image->GetHeight(&h), S_OK);
      ASSERT_EQ(image->GetPixelWidth(&pw), S_OK);
      ASSERT_EQ(image->GetPixelHeight(&ph), S_OK);
      ASSERT_EQ(image->GetRotation(&rotation), S_OK);
      EXPECT_DOUBLE_EQ(w, e["width"].get<double>());
      EXPECT_DOUBLE_EQ(h, e["height"].get<double>());
      EXPECT_EQ(pw, e["pixel_width"].get<int32_t>());
      EXPECT_EQ(ph, e["pixel_height"].get<int32_t>());
      EXPECT_DOUBLE_EQ(rotation, e["rotation"].get<double>());
      ComRef<ModelPoint> origin, normal;
      ASSERT_EQ(image->GetOrigin(origin.Out()), S_OK);
      ASSERT_EQ(image->GetNormal(normal.Out()), S_OK);
      ExpectPoint(PointOf(origin.Get()), e["origin"]);
      ExpectPoint(PointOf(normal.Get()), e["normal"]);
      ComRef<ModelTransform> transform;
      ASSERT_EQ(image->GetTransform(transform.Out()), S_OK);
      // An image without a transform in the file is expected to be moved to its origin and not
      // turned.
      Transform(transform.Get(), e.value("transform", json::object({{"translate", e["origin"]}})));
      images_.emplace_back(image.Get(), e);
      image->AddRef();
    }
    for (size_t i = 0; i < list_faces.size(); ++i) {
      const json& e = list_faces[i];
      SCOPED_TRACE("face " + std::to_string(e["id"].get<int>()));
      ++faces_seen;
      ComRef<ModelFace> face = Item<ModelFace>(faces.Get(), static_cast<int32_t>(i));
      EXPECT_EQ(EntityId(face.Get()), e["id"].get<int32_t>());
      // For a face the material seen through DisplayElement is the front one. The back material is
      // reached only through ModelFace and is checked in Face.
      Display(face.Get(), e, "front_material");
      Face(face.Get(), e);
      faces_.emplace_back(face.Get(), e);
      face->AddRef();
    }
    for (size_t i = 0; i < list_edges.size(); ++i) {
      const json& e = list_edges[i];
      SCOPED_TRACE("edge " + std::to_string(e["id"].get<int>()));
      ComRef<ModelEdge> edge = Item<ModelEdge>(edges.Get(), static_cast<int32_t>(i));
      EXPECT_EQ(EntityId(edge.Get()), e["id"].get<int32_t>());
      Display(edge.Get(), e, nullptr);
      int32_t smooth = -1, soft = -1;
      ASSERT_EQ(edge->IsSmooth(&smooth), S_OK);
      ASSERT_EQ(edge->IsSoft(&soft), S_OK);
      EXPECT_EQ(smooth, e.value("smooth", false) ? 1 : 0);
      EXPECT_EQ(soft, e.value("soft", false) ? 1 : 0);
      ComRef<ModelPoint> start, end;
      ASSERT_EQ(edge->GetStartPoint(start.Out()), S_OK);
      ASSERT_EQ(edge->GetEndPoint(end.Out()), S_OK);
      ExpectPoint(PointOf(start.Get()), e["start"]);
      ExpectPoint(PointOf(end.Get()), e["end"]);
      // The faces at an edge: those of the same list with the edge on a loop.
      std::set<int32_t> expected_faces;
      // The expected neighbours are worked out from the model file, not read from a list in it: a
      // face belongs to the edge if two successive corners of one of its loops are the ends of the
      // edge.
      for (const json& f : list_faces) {
        // A face given only as a mesh has no loops, so it is not expected at any edge.
        if (!f.contains("outer")) continue;
        // The borders of holes count as well as the outer border.
        std::vector<json> loops = {f["outer"]};
        for (const json& l : f.value("inner", json::array())) loops.push_back(l);
        for (const json& loop : loops) {
          for (size_t k = 0; k < loop.size(); ++k) {
            const json& a = loop[k];
            // The modulo closes the loop: with four corners, corner 3 is paired with corner 0.
            const json& b = loop[(k + 1) % loop.size()];
            // The edge may run either way along the loop. Coordinates are compared exactly, so the
            // file must give the same numbers for the edge as for the face's corners.
            if ((a == e["start"] && b == e["end"]) || (a == e["end"] && b == e["start"])) expected_faces.insert(f["id"].get<int32_t>());
          }
        }
      }
      ComRef<ItemCollection> at_edge;
      ASSERT_EQ(edge->GetFaces(at_edge.Out()), S_OK);
      std::set<int32_t> got;
      // Both sides are sets, so neither the order of the faces nor a repeated one makes a
      // difference.
      for (int32_t k = 0; k < Count(at_edge.Get()); ++k) got.insert(EntityId(Item<ModelFace>(at_edge.Get(), k).Get()));
      EXPECT_EQ(got, expected_faces);
    }
  }

  // Checks the two materials, then the mesh against the points of the file, and last the texture
  // coordinates when the file gives explicit axes.
  void Face(ModelFace* face, const json& e) {
    ComRef<ModelMaterial> front, back;
    ASSERT_EQ(face->GetFrontMaterial(front.Out()), S_OK);
    ASSERT_EQ(face->GetBackMaterial(back.Out()), S_OK);
    ASSERT_EQ(static_cast<bool>(front), e.contains("front_material"));
    ASSERT_EQ(static_cast<bool>(back), e.contains("back_material"));
    if (front) { EXPECT_EQ(MaterialName(front.Get()), e["front_material"].get<std::string>()); }
    if (back) { EXPECT_EQ(MaterialName(back.Get()), e["back_material"].get<std::string>()); }

    // The mesh: its points are the loops' points, its polygons cover the
    // face, and normals come only with the normals flag.
    std::vector<json> points;
    // The order of this list matters: mesh point indexes refer to it, counting from 1. A given
    // mesh supplies its own points; otherwise they are those of the outer loop followed by those
    // of the holes.
    if (e.contains("mesh")) {
      for (const json& p : e["mesh"]["points"]) points.push_back(p);
    } else {
      for (const json& p : e["outer"]) points.push_back(p);
      for (const json& loop : e.value("inner", json::array())) {
        for (const json& p : loop) points.push_back(p);
      }
    }
    ComRef<FaceUvHelper> helper;
    // The same helper is handed to the mesh and is then asked for both sides' coordinates
    // directly.
    ASSERT_EQ(face->GetUvHelper(1, 1, nullptr, 0, helper.Out()), S_OK);
    ComRef<FaceMesh> mesh;
    ASSERT_EQ(face->GetTexturedMesh(7, helper.Get(), mesh.Out()), S_OK);
    int32_t polygons = -1;
    ASSERT_EQ(mesh->GetPolygonCount(&polygons), S_OK);
    const size_t holes = e.value("inner", json::array()).size();
    // Cutting a loop of n points into triangles gives n - 2 of them, and each hole adds two more.
    // A square gives 2; a square with a square hole has 8 points and gives 8 - 2 + 2 = 8. A given
    // mesh keeps its own polygons.
    EXPECT_EQ(polygons, e.contains("mesh") ? static_cast<int32_t>(e["mesh"]["polygons"].size())
                                           : static_cast<int32_t>(points.size() - 2 + 2 * holes));
    // Polygons, corners and point indexes all count from 1 here, unlike the collections, which
    // count from 0.
    for (int32_t polygon = 1; polygon <= polygons; ++polygon) {
      int32_t corners = -1;
      ASSERT_EQ(mesh->GetPolygonPointCount(polygon, &corners), S_OK);
      // Only a mesh made from loops must consist of triangles; a given one may have polygons with
      // more corners.
      if (!e.contains("mesh")) { EXPECT_EQ(corners, 3); }
      for (int32_t corner = 1; corner <= corners; ++corner) {
        int32_t index = -1;
        ASSERT_EQ(mesh->GetPolygonPointIndex(polygon, corner, &index), S_OK);
        // Asserted before use, because index - 1 selects from the list of points just below.
        ASSERT_GE(index, 1);
        ASSERT_LE(index, static_cast<int32_t>(points.size()));
        ComRef<ModelPoint> point;
        ASSERT_EQ(mesh->GetPolygonPoint(polygon, corner, point.Out()), S_OK);
        const Xyz p = PointOf(point.Get());
        ExpectPoint(p, points[static_cast<size_t>(index - 1)]);
        ComRef<ModelPoint> normal;
        ASSERT_EQ(mesh->GetNormal(index, normal.Out()), S_OK);
        const Xyz n = PointOf(normal.Get());
        // The squared length must be 1, so normals have to come already scaled.
        EXPECT_NEAR(n.x * n.x + n.y * n.y + n.z * n.z, 1.0, 1e-12);
        double u = 0, v = 0, q = 0;
        ASSERT_EQ(helper->GetFrontUVQ(p.x, p.y, p.z, &u, &v, &q), S_OK);
        // The third coordinate must be exactly 1, so u and v can be used without dividing by it.
        EXPECT_EQ(q, 1.0);
        ASSERT_EQ(helper->GetBackUVQ(p.x, p.y, p.z, &u, &v, &q), S_OK);
      }
    }
    int32_t none = 0;
    // One past the last polygon is an invalid argument, not an empty polygon.
    EXPECT_EQ(mesh->GetPolygonPointCount(polygons + 1, &none), E_INVALIDARG);
    ComRef<FaceMesh> plain;
    // With no flags the mesh carries no normals, and asking for one must fail and give no object,
    // not a zero vector.
    ASSERT_EQ(face->GetMesh(0, nullptr, plain.Out()), S_OK);
    ComRef<ModelPoint> no_normal;
    EXPECT_EQ(plain->GetNormal(1, no_normal.Out()), E_FAIL);
    EXPECT_FALSE(no_normal);

    // Explicit texture axes: u and v along them, in texture units when the
    // side's own material has a texture.
    if (e.contains("uv") && e["uv"].contains("front") && e.contains("outer")) {
      const json& map = e["uv"]["front"];
      // A face with front texture axes must therefore name a front material in the model file.
      const json& material = MaterialJson(e["front_material"].get<std::string>());
      for (const json& corner : e["outer"]) {
        double u = 0, v = 0, q = 0;
        ASSERT_EQ(helper->GetFrontUVQ(corner[0].get<double>(), corner[1].get<double>(), corner[2].get<double>(), &u, &v, &q), S_OK);
        double du = 0, dv = 0;
        for (int k = 0; k < 3; ++k) {
          const double d = corner[k].get<double>() - map["origin"][k].get<double>();
          // Projects the corner's offset from the origin onto each axis. With the origin at zero,
          // a u axis of (1, 0, 0) and a corner at (6, 0, 0), du is 6.
          du += d * map["u_axis"][k].get<double>();
          dv += d * map["v_axis"][k].get<double>();
        }
        // Dividing by the size of the texture turns lengths into repeats: 6 over a texture 3 wide
        // gives u = 2. Without a texture the plain length is expected.
        if (material.contains("texture")) {
          du /= material["texture"]["width"].get<double>();
          dv /= material["texture"]["height"].get<double>();
        }
        EXPECT_NEAR(u, du, 1e-12);
        EXPECT_NEAR(v, dv, 1e-12);
      }
    }
  }

  // An unknown name gives an empty object and no failure, so callers that ask it for "texture"
  // treat it as a material without one. It is static because the result is a reference.
  const json& MaterialJson(const std::string& name) {
    for (const json& m : model_["materials"]) {
      if (m["name"] == name) return m;
    }
    static const json kNone = json::object();
    return kNone;
  }

  // The texture writer: indexes per texture, names, and the files it writes.
  void Textures() {
    ComRef<DocumentHost> host;
    ASSERT_EQ(doc_->GetDocumentHost(host.Out()), S_OK);
    ComRef<IUnknown> writer_object;
    ASSERT_EQ(host->GetTextureWriter(writer_object.Out()), S_OK);
    ComRef<TextureWriter> writer = Query<TextureWriter>(writer_object.Get(), IID_TextureWriter);
    // Nothing is called on this one. Query itself is the check that the writer answers the second
    // interface too.
    ComRef<TextureWriterAccess> access = Query<TextureWriterAccess>(writer_object.Get(), IID_TextureWriterAccess);
    // The index first seen for each material that has a texture. Faces, instances, groups and
    // layers share the map, so they must agree on one index per material.
    std::map<std::string, int32_t> by_material;
    for (auto& [face, e] : faces_) {
      // The flag is 1 for the front and 0 for the back, so both sides of each face are loaded.
      for (int front : {1, 0}) {
        int32_t index = -1;
        ASSERT_EQ(writer->LoadFaceTexture(face, front, &index), S_OK);
        const char* key = front ? "front_material" : "back_material";
        const bool textured = e.contains(key) && MaterialJson(e[key].get<std::string>()).contains("texture");
        // Index 0 means that there is no texture. This is an answer with S_OK, not a failure.
        if (!textured) {
          EXPECT_EQ(index, 0);
          continue;
        }
        EXPECT_GT(index, 0);
        // emplace leaves an existing entry alone, so the value compared is the earlier index if
        // there is one, and otherwise the index just stored.
        auto known = by_material.emplace(e[key].get<std::string>(), index);
        EXPECT_EQ(known.first->second, index) << "one index per texture";
      }
    }
    for (auto& [image, e] : images_) {
      int32_t index = -1;
      ASSERT_EQ(writer->LoadImageTexture(image, &index), S_OK);
      if (!e.value("has_texture", true)) {
        EXPECT_EQ(index, 0);
        continue;
      }
      EXPECT_GT(index, 0);
      const std::string file = e["file"].get<std::string>();
      // The writer keeps only the last part of the path, whichever slash is used: "pics\logo.png"
      // gives "logo.png". With no slash the search gives npos, and npos + 1 wraps to 0, so the
      // whole name is taken.
      EXPECT_EQ(TEXT_OF(writer->GetTextureFileName(index, &text_)), file.substr(file.find_last_of("\\/") + 1));
    }
    // Instances, groups and layers give the index of their material's texture.
    auto expect_material_index = [&](const json& material_name, int32_t index) {
      // The name is a JSON null when the entity has no material, so its type is tested before the
      // text is read.
      const bool textured = material_name.is_string() && MaterialJson(material_name.get<std::string>()).contains("texture");
      if (!textured) {
        EXPECT_EQ(index, 0);
        return;
      }
      EXPECT_GT(index, 0);
      auto known = by_material.emplace(material_name.get<std::string>(), index);
      EXPECT_EQ(known.first->second, index) << "one index per texture";
    };
    for (auto& [instance, e] : instances_) {
      int32_t index = -1;
      ASSERT_EQ(writer->LoadInstanceTexture(instance, &index), S_OK);
      expect_material_index(e.value("material", json()), index);
    }
    for (auto& [group, e] : groups_) {
      int32_t index = -1;
      ASSERT_EQ(writer->LoadGroupTexture(group, &index), S_OK);
      expect_material_index(e.value("material", json()), index);
    }
    ComRef<ItemCollection> layers;
    ASSERT_EQ(doc_->GetLayers(layers.Out()), S_OK);
    for (int32_t i = 0; i < Count(layers.Get()); ++i) {
      int32_t index = -1;
      ASSERT_EQ(writer->LoadLayerTexture(Item<ModelLayer>(layers.Get(), i).Get(), &index), S_OK);
      // An index past 0 shows that the texture of a layer's material is reached through the layer
      // itself, in the same numbering as the other entities.
      expect_material_index(model_["layers"][static_cast<size_t>(i)].value("material", json()), index);
    }
    int32_t count = -1;
    ASSERT_EQ(writer->GetTextureCount(&count), S_OK);
    // The walk needs a model that uses at least one texture.
    EXPECT_GT(count, 0);
    // The slash at the end matters below, where the file name is simply appended to the folder.
    const std::string folder = folder_ + "/images/";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(writer->WriteAllTextures(Wide(folder).c_str(), 0), S_OK);
    // The writer's indexes run from 1 to the count, so each of them must name a file that
    // WriteAllTextures really wrote.
    for (int32_t index = 1; index <= count; ++index) {
      const std::string name = TEXT_OF(writer->GetTextureFileName(index, &text_));
      EXPECT_GT(PngSize(folder + name).first, 0) << name;
    }
    for (const auto& [name, index] : by_material) {
      const std::string path = folder_ + "/one " + name + ".png";
      // Writes a single texture under a name chosen by the caller, where WriteAllTextures uses the
      // writer's own names.
      ASSERT_EQ(writer->WriteTexture(index, Wide(path).c_str()), S_OK);
      const json pixels = MaterialJson(name)["texture"].value("pixels", json::array({4, 4}));
      EXPECT_EQ(PngSize(path), std::make_pair(pixels[0].get<int>(), pixels[1].get<int>()));
    }
    // The writer does not create a missing folder; it fails.
    EXPECT_EQ(writer->WriteAllTextures(Wide(folder_ + "/no such folder").c_str(), 0), E_FAIL);
    EXPECT_EQ(writer->WriteTexture(count + 1, Wide(folder_ + "/x.png").c_str()), E_INVALIDARG);
    BSTR nothing = nullptr;
    // Index 0 is a valid answer for "no texture" but not a valid argument, and the string must
    // stay null.
    EXPECT_EQ(writer->GetTextureFileName(0, &nothing), E_INVALIDARG);
    EXPECT_EQ(nothing, nullptr);
    int32_t index = -1;
    EXPECT_EQ(writer->LoadFaceTexture(nullptr, 1, &index), E_INVALIDARG);
    // Gives back the references that Container added for the lists. This must follow the last use
    // of the pointers, and the lists are emptied so that none of them stays behind.
    for (auto& [face, e] : faces_) face->Release();
    for (auto& [image, e] : images_) image->Release();
    for (auto& [instance, e] : instances_) instance->Release();
    for (auto& [group, e] : groups_) group->Release();
    faces_.clear();
    images_.clear();
    instances_.clear();
    groups_.clear();
  }

  // Borrowed: the walk holds no reference of its own.
  ModelDocument* doc_;
  const json& model_;
  std::string folder_;
  // Each entity is kept with a copy of its JSON, not a reference, because the lists it came from
  // are local to Container and gone by the time Textures runs. The pointers hold one added
  // reference each.
  std::vector<std::pair<ModelFace*, json>> faces_;
  std::vector<std::pair<ModelImage*, json>> images_;
  std::vector<std::pair<ModelEntity*, json>> instances_;
  std::vector<std::pair<ModelGroup*, json>> groups_;
};

// Ids and guids that the example files leave out are not compared; the
// examples give them all.
class ExampleModels : public ::testing::TestWithParam<const char*> {};

TEST_P(ExampleModels, EveryInterfaceReadsWhatTheFileHolds) {
  const std::string path = SourceDir() + "/examples/" + GetParam();
  const json model = ReadJson(path);
  TempFolder folder;
  Reader reader;
  // Starts as a failure, because Open leaves it alone when there is no application.
  HRESULT hr = E_FAIL;
  ComRef<ModelDocument> document = reader.Open(path, &hr);
  ASSERT_EQ(hr, S_OK);
  ASSERT_TRUE(document);
  Walk walk(document.Get(), model, folder.path());
  walk.All();
  // Guards against a walk that passes only because there was nothing to compare.
  EXPECT_GT(walk.faces_seen, 0);
}

// To cover another example, add its file name here. It must meet the needs of the walk: lists of
// materials, layers and pages, at least one material, at least one face and at least one texture
// in use.
INSTANTIATE_TEST_SUITE_P(Examples, ExampleModels, ::testing::Values("room.skp", "villa.skp"));

// The identifiers are the outside reader's own. The converter and the
// stand-in take them from one header, so a slip in a number would pass every
// other test: each is checked against its written form.
TEST(Interfaces, IdentifiersAreTheReadersOwn) {
  struct Case {
    const GUID* iid;
    const char* text;
  };
  const Case cases[] = {
      {&IID_ReaderApplication, "{D9B338BF-6B14-4813-AB17-DA7E7C64CAB5}"},
      {&IID_ViewProvider, "{8044FCF8-16C9-43F9-BB3C-B93983151E3E}"},
      {&IID_ThumbnailSource, "{E47E315D-9C39-444D-B91F-12AA14EFC484}"},
      {&IID_TextureWriter, "{5470F0F3-7883-4EF2-881F-9CA1DA8DD0E8}"},
      {&IID_TextureWriterAccess, "{B1808685-CEF0-42E2-AA0F-8F9570C6F09D}"},
      {&IID_FaceUvAttribute, "{9EA3F921-C6D0-4FC0-B0E2-A397FF2EEA39}"},
      {&IID_EntityContainer, "{16BB046B-9742-4670-81C0-77C0804E2931}"},
      {&IID_ModelEntity, "{84AA31DA-5074-42B5-950A-F46E33EF5BB8}"},
      {&IID_DisplayElement, "{85195406-7341-443C-AFCD-395EF30954F6}"},
      {&IID_AttributeHolder, "{4E8E2CD6-3A33-41EA-A725-6579E40F08D1}"},
      {&IID_NamedAttributeSet, "{B091771F-1144-4AF9-9FA3-A8D7147D42B7}"},
      {&IID_AttributeEntry, "{03B1BA1E-3A11-492B-9F4F-7B5BC7C28922}"},
      {&IID_OptionList, "{1513EB56-F0D5-41D0-BC71-7DB252A9032A}"},
      {&IID_PointValue, "{797A86D9-8EC2-4064-BE94-D4F589FC1A53}"},
      {&IID_VectorValue, "{1D2F07F1-6BC9-44E8-A228-489E0C6393A0}"},
  };
  // The comparison is of text, so the expected forms need the braces and capital letters that
  // GuidToString produces.
  for (const Case& c : cases) EXPECT_EQ(platform::GuidToString(*c.iid), c.text);
}

TEST(Objects, CountReferencesAndAnswerOnlyTheirInterfaces) {
  Reader reader;
  ComRef<ModelDocument> document = reader.Open(SourceDir() + "/examples/room.skp");
  ASSERT_TRUE(document);
  // The exact counts hold only while document is the sole owner, so nothing else may keep a
  // reference to it before this point.
  EXPECT_EQ(document->AddRef(), 2u);
  EXPECT_EQ(document->Release(), 1u);

  // IUnknown gives the same object; an interface it lacks gives null.
  IUnknown* unknown = nullptr;
  ASSERT_EQ(document->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
  // COM identifies an object by its IUnknown pointer, so the query must give the same address each
  // time. The count of 1 after the release shows that the query had added one reference.
  EXPECT_EQ(unknown, static_cast<IUnknown*>(document.Get()));
  EXPECT_EQ(unknown->Release(), 1u);
  struct Lacking {
    const GUID* iid;
    const char* name;
  };
  for (const Lacking& l : {Lacking{&IID_ModelEntity, "ModelEntity"}, Lacking{&IID_DisplayElement, "DisplayElement"},
                           Lacking{&IID_ThumbnailSource, "ThumbnailSource (room has none)"},
                           Lacking{&IID_ReaderApplication, "ReaderApplication"}}) {
    // Starts as a pointer that is not null, so that the null checked below must have been written
    // by the refusal.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(document->QueryInterface(*l.iid, &out), E_NOINTERFACE) << l.name;
    EXPECT_EQ(out, nullptr) << l.name;
  }
  EXPECT_EQ(document->QueryInterface(IID_EntityContainer, nullptr), E_POINTER);

  // Objects keep the model alive after the document is gone.
  ComRef<ItemCollection> layers;
  ASSERT_EQ(document->GetLayers(layers.Out()), S_OK);
  // Asking for the output slot lets go of the document held there. From here on only the
  // collection keeps the model alive.
  document.Out();
  // Index 1 is the second layer, which in this example model is named "Walls".
  ComRef<ModelLayer> layer = Item<ModelLayer>(layers.Get(), 1);
  EXPECT_EQ(TEXT_OF(layer->GetName(&text_)), "Walls");
  ComRef<ModelEntity> entity = Query<ModelEntity>(layer.Get(), IID_ModelEntity);
  EXPECT_EQ(TEXT_OF(entity->GetTypeName(&text_)), "Layer");
}

// Object values answer only their own kind, which is what decides how an
// option is written; by-reference and array values carry their type bits
// and nothing behind them.
TEST(Objects, ObjectValuesAnswerOnlyTheirOwnInterface) {
  TempFolder folder;
  const std::string path = folder.file("values.skp");
  // The stream is a temporary, so the file is written out and closed at the end of this statement,
  // before the reader opens it.
  std::ofstream(path) << R"({"format": "vmk-model", "options": [{"name": "P", "options": [
      {"key": "Point", "type": "POINT", "value": [1, 2, 3]},
      {"key": "Vector", "type": "VECTOR", "value": [0, 0, 1]},
      {"key": "Object", "type": "OBJECT"},
      {"key": "Nothing", "type": "NULL_OBJECT"},
      {"key": "ByRef", "type": "I4", "value": 5, "byref": true},
      {"key": "List", "type": "BSTR", "value": "x", "array": true}]}]})";
  Reader reader;
  ComRef<ModelDocument> document = reader.Open(path);
  ASSERT_TRUE(document);
  ComRef<OptionsManager> manager;
  ASSERT_EQ(document->GetOptionsManager(manager.Out()), S_OK);
  VARIANT index;
  VariantInit(&index);
  index.vt = VT_I4;
  index.lVal = 0;
  ComRef<OptionsProvider> provider;
  ASSERT_EQ(manager->GetProvider(index, provider.Out()), S_OK);
  ComRef<OptionList> list = Query<OptionList>(provider.Get(), IID_OptionList);
  // One row per option, in the same order as in the file above, since the loop uses the row number
  // as the option's index.
  struct Case {
    const char* key;
    VARTYPE vt;
    bool object;  // a non-null object behind the value
    bool point, vector;
  };
  const Case cases[] = {
      {"Point", VT_UNKNOWN, true, true, false},
      {"Vector", VT_UNKNOWN, true, false, true},
      {"Object", VT_UNKNOWN, true, false, false},
      {"Nothing", VT_UNKNOWN, false, false, false},
      {"ByRef", VT_I4 | VT_BYREF, false, false, false},
      {"List", VT_BSTR | VT_ARRAY, false, false, false},
  };
  for (int32_t k = 0; k < static_cast<int32_t>(std::size(cases)); ++k) {
    const Case& c = cases[k];
    ComRef<AttributeEntry> option;
    ASSERT_EQ(list->GetOption(k, option.Out()), S_OK);
    EXPECT_EQ(TEXT_OF(option->GetKey(&text_)), c.key);
    VARIANT v;
    VariantInit(&v);
    ASSERT_EQ(option->GetValue(&v), S_OK) << c.key;
    EXPECT_EQ(v.vt, c.vt) << c.key;
    if (v.vt == VT_UNKNOWN) {
      EXPECT_EQ(v.punkVal != nullptr, c.object) << c.key;
    } else {
      // For the by-reference and array types the pointer is null even though the file gives a
      // value, so code that reads such a value must test the pointer and not only the type.
      EXPECT_EQ(v.byref, nullptr) << c.key;
    }
    if (c.object) {
      // Both start as pointers that are not null, so a refusal has to clear them. The plain object
      // must refuse both interfaces.
      void* point = reinterpret_cast<void*>(1);
      void* vector = reinterpret_cast<void*>(1);
      EXPECT_EQ(v.punkVal->QueryInterface(IID_PointValue, &point), c.point ? S_OK : E_NOINTERFACE) << c.key;
      EXPECT_EQ(v.punkVal->QueryInterface(IID_VectorValue, &vector), c.vector ? S_OK : E_NOINTERFACE) << c.key;
      EXPECT_EQ(point != nullptr, c.point) << c.key;
      EXPECT_EQ(vector != nullptr, c.vector) << c.key;
      if (point) static_cast<IUnknown*>(point)->Release();
      if (vector) static_cast<IUnknown*>(vector)->Release();
    }
    VariantClear(&v);
  }
}

// ---- failure rules ------------------------------------------------------------------

class FailureRules : public ::testing::Test {
 protected:
  // A small model with the rules given.
  ComRef<ModelDocument> Open(const std::string& failures, HRESULT* code = nullptr) {
    // Each call overwrites the same file, so a test can open one set of rules after another. The
    // rules are pasted in as JSON text and must form a list.
    const std::string path = folder_.file("model.skp");
    std::ofstream(path) << R"({"format": "vmk-model", "camera": {},
      "materials": [{"id": 1, "name": "A"}, {"id": 2, "name": "B"}, {"id": 3, "name": "C"}, {"id": 4, "name": "D"}],
      "entities": {"faces": [{"id": 31, "outer": [[0, 0, 0], [1, 0, 0], [1, 1, 0]]},
                             {"id": 32, "outer": [[0, 0, 0], [1, 1, 0], [0, 1, 0]]}]},
      "failures": )" << failures
                            << "}";
    return reader_.Open(path, code);
  }
  ComRef<ItemCollection> Materials(ModelDocument* document) {
    ComRef<ItemCollection> materials;
    EXPECT_EQ(document->GetMaterials(materials.Out()), S_OK);
    return materials;
  }
  // Asks for item 0 again and again and notes each result, so that rules that count calls can be
  // seen at work. A call that fails must also give no object.
  std::vector<HRESULT> GetItems(ItemCollection* c, int times) {
    std::vector<HRESULT> results;
    for (int i = 0; i < times; ++i) {
      IUnknown* item = nullptr;
      results.push_back(c->GetItem(0, &item));
      if (item) item->Release();
      if (FAILED(results.back())) { EXPECT_EQ(item, nullptr); }
    }
    return results;
  }

  TempFolder folder_;
  Reader reader_;
};

// "call" is the number of the first call affected, counting from 1, and "times" how many are
// affected, one if absent. With call 2 and times 2 the results are good, fail, fail, good. Without
// "call" each call is affected.
TEST_F(FailureRules, PickCallsByCountAndTimes) {
  struct Case {
    const char* rule;
    std::vector<HRESULT> results;
  };
  const HRESULT F = E_FAIL, K = S_OK;
  // The result may be a name, hexadecimal text or a signed number: -2147024809 is 0x80070057,
  // which is E_INVALIDARG. Without one it is E_FAIL. The last row shows that a rule for GetCount
  // does not touch GetItem.
  const Case cases[] = {
      {R"({"operation": "ItemCollection.GetItem"})", {F, F, F, F}},
      {R"({"operation": "ItemCollection.GetItem", "call": 2})", {K, F, K, K}},
      {R"({"operation": "ItemCollection.GetItem", "call": 2, "times": 2})", {K, F, F, K}},
      {R"({"operation": "ItemCollection.GetItem", "call": 3, "result": "0x80004001"})", {K, K, E_NOTIMPL, K}},
      {R"({"operation": "ItemCollection.GetItem", "call": 1, "result": -2147024809})", {E_INVALIDARG, K, K, K}},
      {R"({"operation": "ItemCollection.GetItem", "result": "S_FALSE", "call": 4})", {K, K, K, S_FALSE}},
      {R"({"operation": "ItemCollection.GetCount"})", {K, K, K, K}},
  };
  for (const Case& c : cases) {
    // Opening again starts the counting afresh, so the rows do not influence each other.
    ComRef<ModelDocument> document = Open(std::string("[") + c.rule + "]");
    ASSERT_TRUE(document) << c.rule;
    ComRef<ItemCollection> materials = Materials(document.Get());
    EXPECT_EQ(GetItems(materials.Get(), 4), c.results) << c.rule;
  }
}

TEST_F(FailureRules, ASuccessCodeStillGivesTheObjectAndNullGivesNothing) {
  ComRef<ModelDocument> document = Open(R"([{"operation": "ItemCollection.GetItem", "result": "S_FALSE"},
                                         {"operation": "ModelDocument.GetCamera", "null": true},
                                         {"operation": "ModelMaterial.GetColor", "null": true, "result": "S_FALSE"}])");
  ASSERT_TRUE(document);
  ComRef<ItemCollection> materials = Materials(document.Get());
  IUnknown* item = nullptr;
  // S_FALSE is a success code, so the object must come with it; a caller that compares with S_OK
  // alone would lose the reference.
  ASSERT_EQ(materials->GetItem(1, &item), S_FALSE);
  ASSERT_NE(item, nullptr);
  ComRef<ModelMaterial> material(static_cast<ModelMaterial*>(item));
  EXPECT_EQ(TEXT_OF(material->GetName(&text_)), "B");
  uint32_t color = 12345;
  EXPECT_EQ(material->GetColor(&color), S_FALSE);
  EXPECT_EQ(color, 12345u);  // nothing given: the value stays
  ComRef<ModelCamera> camera;
  // The model does have a camera, so the null here comes from the rule. The result stays S_OK,
  // which is why a caller must test the pointer as well as the code.
  EXPECT_EQ(document->GetCamera(camera.Out()), S_OK);
  EXPECT_FALSE(camera);
}

TEST_F(FailureRules, AFailureLeavesValuesAndGivesNoObject) {
  ComRef<ModelDocument> document = Open(R"([{"operation": "ItemCollection.GetCount"},
                                         {"operation": "ModelDocument.GetLayers", "result": "E_UNEXPECTED"},
                                         {"operation": "ModelMaterial.GetName"}])");
  ASSERT_TRUE(document);
  ComRef<ItemCollection> materials = Materials(document.Get());
  // An unlikely start value, to show that a failing getter does not write plain numbers at all.
  int32_t count = -7;
  EXPECT_EQ(materials->GetCount(&count), E_FAIL);
  EXPECT_EQ(count, -7);
  ComRef<ItemCollection> layers;
  EXPECT_EQ(document->GetLayers(layers.Out()), E_UNEXPECTED);
  EXPECT_FALSE(layers);
  ComRef<ModelMaterial> material = Item<ModelMaterial>(materials.Get(), 0);
  // Strings behave like objects and not like numbers: on failure the output is set to null, so the
  // made-up pointer must be gone.
  BSTR name = reinterpret_cast<BSTR>(1);
  EXPECT_EQ(material->GetName(&name), E_FAIL);
  EXPECT_EQ(name, nullptr);
}

TEST_F(FailureRules, AnIdPicksOneEntityAndWhatComesFromIt) {
  ComRef<ModelDocument> document = Open(R"([{"operation": "DisplayElement.IsVisible", "id": 31},
                                         {"operation": "FaceMesh.GetPolygonCount", "id": 32, "result": "E_ABORT"},
                                         {"operation": "ModelEntity.GetEntityId", "id": 3}])");
  ASSERT_TRUE(document);
  ComRef<EntityContainer> top = Query<EntityContainer>(document.Get(), IID_EntityContainer);
  ComRef<ItemCollection> faces;
  ASSERT_EQ(top->GetFaces(faces.Out()), S_OK);
  ComRef<ModelFace> f31 = Item<ModelFace>(faces.Get(), 0), f32 = Item<ModelFace>(faces.Get(), 1);
  int32_t visible = -1;
  // The rule names id 31, so the same call on face 32 still works. The start value of visible
  // plays no part; only the codes are compared.
  EXPECT_EQ(Query<DisplayElement>(f31.Get(), IID_DisplayElement)->IsVisible(&visible), E_FAIL);
  EXPECT_EQ(Query<DisplayElement>(f32.Get(), IID_DisplayElement)->IsVisible(&visible), S_OK);
  ComRef<FaceMesh> m31, m32;
  // The mesh has no id of its own. The rule for 32 reaches it because it was made from that face.
  ASSERT_EQ(f31->GetMesh(4, nullptr, m31.Out()), S_OK);
  ASSERT_EQ(f32->GetMesh(4, nullptr, m32.Out()), S_OK);
  int32_t polygons = -1;
  EXPECT_EQ(m31->GetPolygonCount(&polygons), S_OK);
  EXPECT_EQ(m32->GetPolygonCount(&polygons), E_ABORT);
  ComRef<ItemCollection> materials = Materials(document.Get());
  int32_t id = -1;
  // Index 2 is the material with id 3, the one the rule names; index 3 has id 4 and answers
  // normally.
  EXPECT_EQ(Query<ModelEntity>(Item<ModelMaterial>(materials.Get(), 2).Get(), IID_ModelEntity)->GetEntityId(&id), E_FAIL);
  EXPECT_EQ(Query<ModelEntity>(Item<ModelMaterial>(materials.Get(), 3).Get(), IID_ModelEntity)->GetEntityId(&id), S_OK);
  EXPECT_EQ(id, 4);
}

TEST_F(FailureRules, InterfacesCanBeRefused) {
  ComRef<ModelDocument> document = Open(R"([{"operation": "DocumentHost.QueryInterface", "interface": "ViewProvider"},
                                         {"operation": "ModelFace.QueryInterface", "interface": "DisplayElement", "call": 2}])");
  ASSERT_TRUE(document);
  ComRef<DocumentHost> host;
  ASSERT_EQ(document->GetDocumentHost(host.Out()), S_OK);
  ViewProvider* view = nullptr;
  // A refusal by rule gives E_FAIL, not E_NOINTERFACE, so it can be told from an interface that
  // the object does not have.
  EXPECT_EQ(host->QueryInterface(IID_ViewProvider, reinterpret_cast<void**>(&view)), E_FAIL);
  EXPECT_EQ(view, nullptr);
  ComRef<IUnknown> same = Query<IUnknown>(host.Get(), IID_IUnknown);  // other interfaces are not touched
  EXPECT_TRUE(same);
  ComRef<EntityContainer> top = Query<EntityContainer>(document.Get(), IID_EntityContainer);
  ComRef<ItemCollection> faces;
  ASSERT_EQ(top->GetFaces(faces.Out()), S_OK);
  // Item casts without a query, so the count for this rule is still at zero when the first query
  // below is made.
  ComRef<ModelFace> face = Item<ModelFace>(faces.Get(), 0);
  DisplayElement* display = nullptr;
  EXPECT_EQ(face->QueryInterface(IID_DisplayElement, reinterpret_cast<void**>(&display)), S_OK);
  display->Release();
  // The second query for this interface fails, as the rule says, and the third works again;
  // refusing once does not withdraw the interface.
  EXPECT_EQ(face->QueryInterface(IID_DisplayElement, reinterpret_cast<void**>(&display)), E_FAIL);
  EXPECT_EQ(face->QueryInterface(IID_DisplayElement, reinterpret_cast<void**>(&display)), S_OK);
  display->Release();
}

TEST_F(FailureRules, CountsStartAgainForEachOpenedModel) {
  const std::string rule = R"([{"operation": "ModelDocument.GetMaterials", "call": 1}])";
  // The first call must fail in both rounds. If the count carried over from the first opening, the
  // second round would succeed at once.
  for (int open = 0; open < 2; ++open) {
    ComRef<ModelDocument> document = Open(rule);
    ASSERT_TRUE(document);
    ComRef<ItemCollection> materials;
    EXPECT_EQ(document->GetMaterials(materials.Out()), E_FAIL);
    EXPECT_EQ(document->GetMaterials(materials.Out()), S_OK);
  }
}

TEST_F(FailureRules, OpeningCanBeMadeToFail) {
  // Starts as success, so the code compared below must have been written by Open.
  HRESULT hr = S_OK;
  ComRef<ModelDocument> document = Open(R"([{"operation": "ReaderApplication.OpenModel", "result": "E_ACCESSDENIED"}])", &hr);
  EXPECT_EQ(hr, E_ACCESSDENIED);
  EXPECT_FALSE(document);
}

// ---- unreadable models ---------------------------------------------------------------

TEST(UnreadableModels, FailToOpenWithAMessageNamingTheFileAndThePlace) {
  TempFolder folder;
  // The message is only the part to look for; the path of the file is checked separately.
  struct Case {
    const char* name;
    const char* text;  // null: no file
    HRESULT result;
    const char* message;
  };
  // The column in 2:12 is the closing brace: it is the twelfth character of the second line. The
  // last row just misses the 64-bit range, because 9223372036854775807.0 rounds up to 2 to the
  // power of 63.
  const Case cases[] = {
      {"missing.skp", nullptr, static_cast<HRESULT>(0x80070002u), "cannot open model file "},
      {"syntax.skp", "{\"format\": \"vmk-model\",\n\"layers\": [}", E_FAIL, "syntax.skp:2:12: syntax error"},
      {"type.skp", "{\"format\": \"vmk-model\", \"view\": {\"width\": \"wide\"}}", E_FAIL,
       "type.skp: at /view/width: expected an integer, found a text"},
      {"binary.skp", "\x89PNG\r\n\x1a\n\x00\x01", E_FAIL, "binary.skp:1:1: syntax error"},
      {"huge.skp", "{\"format\": \"vmk-model\", \"view\": {\"width\": 1e400}}", E_FAIL,
       "huge.skp: syntax error: number overflow parsing '1e400'"},
      {"i8.skp",
       "{\"format\": \"vmk-model\", \"options\": [{\"options\": "
       "[{\"key\": \"k\", \"type\": \"I8\", \"value\": 9223372036854775807.0}]}]}",
       E_FAIL, "i8.skp: at /options/0/options/0/value: value out of range"},
  };
  // One reader serves all the rows, so a model that failed to open must not spoil the next
  // attempt.
  Reader reader;
  for (const Case& c : cases) {
    const std::string path = folder.file(c.name);
    // The text is written up to its first zero byte, so the binary case puts only the eight bytes
    // before it into the file; the very first of them already stops the parser.
    if (c.text) std::ofstream(path, std::ios::binary) << c.text;
    testing::internal::CaptureStderr();
    HRESULT hr = S_OK;
    ComRef<ModelDocument> document = reader.Open(path, &hr);
    // The capture ends before the first check, so that gtest's own messages are not swallowed or
    // counted.
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(hr, c.result) << c.name;
    EXPECT_FALSE(document) << c.name;
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_NE(err.find(path), std::string::npos) << err;
    // Searching backwards from position 0 can match only there, so this tests that the output
    // starts with the name of the library.
    EXPECT_EQ(err.rfind("VMK_SketchUpReader_60: ", 0), 0u) << err;
    // Exactly one line per failed opening, so nothing is reported twice.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
}

// ---- the binding's failures -------------------------------------------------------------

class Boxes {
 public:
  // Message boxes are collected here instead of being shown, each as "caption|text". The sink
  // points to this object, so the destructor must remove it before the object is gone.
  Boxes() {
    platform::SetMessageBoxSink([this](const std::string& caption, const std::string& text) { shown.push_back(caption + "|" + text); });
  }
  ~Boxes() { platform::SetMessageBoxSink(nullptr); }
  std::vector<std::string> shown;
};

TEST(Binding, AMissingLibraryIsReportedAndGivesNull) {
  Boxes boxes;
  EXPECT_EQ(CSkpModelFactory::LoadApplication("VMK_AbsentReader_60.dll"), nullptr);
  EXPECT_EQ(CSkpModelFactory::LastOutcome(), CSkpModelFactory::Outcome::LibraryNotLoaded);
  ASSERT_EQ(boxes.shown.size(), 1u);
  // The name asked for appears in the message as it was passed in. The size was asserted first, so
  // element 0 exists.
  EXPECT_EQ(boxes.shown[0], "Error|Could not load: VMK_AbsentReader_60.dll.\nTry re-installing the application.");
}

// Here the library does load, so no message appears and LastOutcome is the only way to tell this
// null from the others.
TEST(Binding, ALibraryWithoutTheEntryGivesNullSilently) {
  Boxes boxes;
  EXPECT_EQ(CSkpModelFactory::LoadApplication("VMK_SketchUpReader_NoEntry.dll"), nullptr);
  EXPECT_EQ(CSkpModelFactory::LastOutcome(), CSkpModelFactory::Outcome::EntryMissing);
  EXPECT_TRUE(boxes.shown.empty());
}

TEST(Binding, EachCallGivesAnApplicationOfItsOwn) {
  IUnknown* first = CSkpModelFactory::GetSkpApplication();
  IUnknown* second = CSkpModelFactory::GetSkpApplication();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(CSkpModelFactory::LastOutcome(), CSkpModelFactory::Outcome::Bound);
  // Two calls load the same library but must give separate objects, so that a caller can release
  // its own without harm to another's.
  EXPECT_NE(first, second);
  // Zero shows that the caller held the only reference. The object is finished after this and the
  // pointer must not be used again.
  EXPECT_EQ(first->Release(), 0u);
  EXPECT_EQ(second->Release(), 0u);
}

// Runs a program; its exit code, and its standard error (kept in the file
// err_path) in *err.
int RunProgram(const std::string& program, const std::string& err_path, std::string* err) {
  // The child sends its standard error to the file and then becomes the program; the parent waits
  // and reads the file afterwards.
  const pid_t pid = fork();
  if (pid == 0) {
    // _exit ends the child without running exit handlers or flushing buffers copied from the test
    // process. The codes 120 and 121 tell a failed redirection from a program that could not be
    // started.
    if (!freopen(err_path.c_str(), "w", stderr)) _exit(120);
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    _exit(121);
  }
  int status = 0;
  // Waiting comes before reading, so the file holds all that the program wrote.
  waitpid(pid, &status, 0);
  *err = vmk_testing::ReadFileBytes(err_path);
  // A program ended by a signal has no exit code and gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Binding, TheLibraryIsFoundInTheProgramsOwnFolderOnly) {
  // The probe beside the library binds it; a copy elsewhere does not, even
  // when started from the folder that holds the library.
  // The bin folder: where this test program and the library lie.
  const std::string bin = platform::FolderOf(platform::OwnProgramPath());
  ASSERT_FALSE(bin.empty());
  const std::string probe = platform::JoinPath(bin, "skp_factory_probe");
  TempFolder folder;
  std::string err;
  // The probe exits with 0 when it gets its application.
  EXPECT_EQ(RunProgram(probe, folder.file("beside.err"), &err), 0) << err;

  const std::string copy = folder.file("skp_factory_probe");
  {
    // The inner block closes both streams before the copy is run: the data must be written out,
    // and Linux refuses to start a program that is still open for writing.
    std::ifstream in(probe, std::ios::binary);
    std::ofstream out(copy, std::ios::binary);
    out << in.rdbuf();
  }
  // A file made by a stream has no execute permission, so it is added here.
  ASSERT_EQ(chmod(copy.c_str(), 0700), 0);
  char here[4096];
  ASSERT_NE(getcwd(here, sizeof here), nullptr);
  // The working directory belongs to the whole process, so it is changed only around this one run
  // and put back before the result is checked.
  ASSERT_EQ(chdir(bin.c_str()), 0);
  const int code = RunProgram(copy, folder.file("elsewhere.err"), &err);
  EXPECT_EQ(chdir(here), 0);
  // The probe's exit code when it cannot bind. The library lies in the current directory at that
  // moment, so a search there would have found it and given 0.
  EXPECT_EQ(code, 3) << err;
  // The probe has no sink for message boxes, so the report arrives on standard error, with the
  // caption in front.
  EXPECT_NE(err.find("Error: Could not load: VMK_SketchUpReader_60.dll.\nTry re-installing the application."), std::string::npos)
      << err;
}

}  // namespace
