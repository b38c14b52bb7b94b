// The header sections: options, camera, pages, attributes, materials,
// layers and component definitions.
#include <cstdio>

#include "Common/XMLExporter/ExportText.h"
#include "Common/XMLExporter/ReaderCalls.h"
#include "Common/XMLExporter/XMLExporter.h"
#include "platform/ascii.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "tessel/temp_folders.h"

namespace {

// The option with this key decides how materials and layers are written. WriteOptionsProvider and
// FindDisplayColorByLayer compare it without regard to ASCII case, and the flag kept in
// m_bColorByLayer later steers WriteMaterials, WriteMaterial and WriteLayer.
const char kColorByLayerKey[] = "DisplayColorByLayer";

const char* TrueFalse(int32_t flag) { return flag ? "true" : "false"; }

// The 16-bit boolean field of a value. Texts, objects and by-reference
// values hold a pointer there, never a flag: they count as false.
bool BooleanField(const VARIANT& value) {
  // This test has to come before the switch: a type with one of these bits set, such as VT_BYREF |
  // VT_BOOL, equals none of the cases and would reach the default, which would read part of a
  // pointer as a flag.
  if (value.vt & (VT_BYREF | VT_ARRAY)) return false;
  switch (value.vt) {
    case VT_EMPTY:
    case VT_NULL:
    case VT_BSTR:
    case VT_UNKNOWN:
    case VT_DISPATCH:
      return false;
    default:
      return value.boolVal != 0;
  }
}

// The option list of the manager's provider of that index and the
// provider's name (strict calls); null when the manager gives no provider.
ComRef<OptionList> ProviderOptions(OptionsManager* manager, int32_t index, std::string* name) {
  // Each HRESULT assigned to hr is checked, and a failure code is thrown. The null tests further
  // down therefore deal with calls that succeed but hand back no object.
  CheckHResult hr;
  // The provider is asked for by a VARIANT that carries the zero-based index as VT_I4. Such a
  // value owns nothing, so it needs no VariantClear.
  VARIANT position;
  VariantInit(&position);
  position.vt = VT_I4;
  position.lVal = index;
  ComRef<OptionsProvider> provider;
  hr = manager->GetProvider(position, provider.Out());
  // The name is left untouched on this path, so callers must test the returned list before they
  // use it.
  if (!provider) return ComRef<OptionList>();
  ComRef<OptionList> list = StrictQuery<OptionList>(provider.Get(), IID_OptionList);
  BstrHolder text;
  hr = provider->GetName(text.Out());
  *name = ModelText(text.Get());
  return list;
}

// The key and the value of the list's option of that index (strict calls);
// false when the list gives no option.
bool ReadOption(OptionList* list, int32_t index, BstrHolder* key, VariantHolder* value) {
  // The caller's holders receive the key and the value. Both callers declare them inside their
  // loops, so each option starts with fresh ones.
  CheckHResult hr;
  ComRef<AttributeEntry> option;
  hr = list->GetOption(index, option.Out());
  if (!option) return false;
  hr = option->GetKey(key->Out());
  hr = option->GetValue(value->Get());
  return true;
}

}  // namespace

// The caller passes the count, which is printed as given and also bounds the walk. Null items are
// passed over after that, so a count of 3 with one null item gives count="3" and two calls of
// write_item. A count of 0 still writes the element, empty, and never touches the collection,
// which may then be null.
template <class T, class Write>
void CXMLExporter::WriteCountedBlock(const char* element, ItemCollection* items, int count, bool empty_line_after,
                                     Write write_item) {
  Print("<%s count=\"%ld\">\n", element, static_cast<long>(count));
  OpenBlock();
  ForEachItem<T>(items, count, write_item);
  CloseBlock();
  Print("</%s>\n%s", element, empty_line_after ? "\n" : "");
}

// ---- options ------------------------------------------------------------------

void CXMLExporter::WriteOptions() {
  // Must run before WriteMaterials and WriteLayers, because reading the options also sets
  // m_bColorByLayer. If it returns early, or no option has that key, the flag keeps the value it
  // had.
  if (!m_pOptions || !m_pOptions->m_bOptions || !m_pDocument) return;
  CheckHResult hr;
  ComRef<OptionsManager> manager;
  hr = m_pDocument->GetOptionsManager(manager.Out());
  if (!manager) return;
  int32_t count = 0;
  hr = manager->GetCount(&count);
  // Without providers the whole element is left out, unlike the blocks of WriteCountedBlock, which
  // appear even when empty.
  if (count <= 0) return;

  Print("<Options>\n");
  OpenBlock();
  for (int32_t i = 0; i < count; ++i) {
    std::string name;
    ComRef<OptionList> list = ProviderOptions(manager.Get(), i, &name);
    if (list) WriteOptionsProvider(name, list.Get());
  }
  CloseBlock();
  Print("</Options>\n\n");
}

void CXMLExporter::WriteOptionsProvider(const std::string& name, OptionList* list) {
  if (!list) return;
  CheckHResult hr;
  int32_t count = 0;
  hr = list->GetCount(&count);
  // A provider without options leaves no trace in the output, so the Options element can end up
  // with fewer children than there are providers.
  if (count <= 0) return;

  Print("<OptionsProvider name=\"%s\">\n", name.c_str());
  OpenBlock();
  for (int32_t i = 0; i < count; ++i) {
    BstrHolder key;
    VariantHolder value;
    if (!ReadOption(list, i, &key, &value)) continue;
    // The flag must be taken before WriteOptionValue, which clears the value: a cleared value is
    // VT_EMPTY and would read as false. If several providers carry the key, the last one read
    // decides.
    if (platform::EqualNoCaseAscii(ModelText(key.Get()), kColorByLayerKey)) m_bColorByLayer = BooleanField(*value.Get());
    WriteOptionValue(key.Get(), value.Get());
  }
  CloseBlock();
  Print("</OptionsProvider>\n");
}

// Writes one value as text and uses it up: the value is cleared before each return, so callers
// must read what they need first. Options and the entries of attribute dictionaries both come
// through here.
void CXMLExporter::WriteOptionValue(BSTR key_text, VARIANT* value) {
  const std::string key = ModelText(key_text);
  // This points into the local key string, so key has to live as long as name is used.
  const char* name = key.c_str();
  const VARTYPE type = value->vt;
  // For these types the value field holds a pointer to data or to an array, not the data itself,
  // so the readers below must not see them.
  if (type & (VT_BYREF | VT_ARRAY)) {
    Print("<Option name=\"%s\" value=\"unknown type\" />\n", name);
    VariantClear(value);
    return;
  }
  switch (type) {
    case VT_I2:
      Print("<Option name=\"%s\" value=\"%d\" />\n", name, static_cast<int>(value->iVal));
      break;
    case VT_I4:
      Print("<Option name=\"%s\" value=\"%d\" />\n", name, static_cast<int>(value->lVal));
      break;
    case VT_R4:
      // %g keeps six significant digits and drops trailing zeros: 0.5 is written as 0.5, and
      // 1234567 as 1.23457e+06.
      Print("<Option name=\"%s\" value=\"%g\" />\n", name, static_cast<double>(value->fltVal));
      break;
    case VT_R8:
      Print("<Option name=\"%s\" value=\"%g\" />\n", name, value->dblVal);
      break;
    case VT_BOOL:
      // VARIANT_TRUE is -1, so the test is for non-zero and not for 1.
      Print("<Option name=\"%s\" value=\"%s\" />\n", name, value->boolVal ? "true" : "false");
      break;
    case VT_BSTR:
      Print("<Option name=\"%s\" value=\"%s\" />\n", name, ModelText(value->bstrVal).c_str());
      break;
    case VT_DATE: {
      platform::DateTimeParts parts;
      // A date that cannot be split into parts still gets its Option line, with a fixed text as
      // value.
      if (platform::DateToParts(value->date, &parts)) {
        char date[32];
        char time[32];
        // Month comes first, with zeros filled in: 5 March 2004 gives 03/05/2004.
        std::snprintf(date, sizeof date, "%02d/%02d/%04d", parts.month, parts.day, parts.year);
        std::snprintf(time, sizeof time, "%02d:%02d:%02d", parts.hour, parts.minute, parts.second);
        Print("<Option name=\"%s\" value=\"%s %s\" />\n", name, date, time);
      } else {
        Print("<Option name=\"%s\" value=\"invalid time\" />\n", name);
      }
      break;
    }
    case VT_UI4: {
      char hex[16];
      // The hex digits are not padded, so 255 becomes #ff here, while the colours of materials and
      // layers are filled up to six digits. Eight digits and the terminator are the longest result
      // and fit the buffer.
      std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(value->ulVal));
      Print("<Option name=\"%s\" value=\"#%s\" />\n", name, hex);
      break;
    }
    // A point is tried first, then a vector. An object that is neither, or whose coordinates
    // cannot be read, writes no line and throws nothing.
    case VT_UNKNOWN: {
      // The break leaves only the switch, so the value still reaches the VariantClear at the end.
      if (!value->punkVal) break;
      double x = 0.0, y = 0.0, z = 0.0;
      if (ComRef<PointValue> point = TryQuery<PointValue>(value->punkVal, IID_PointValue)) {
        if (SUCCEEDED(point->GetPoint(&x, &y, &z))) WritePoint(name, CPoint3d(x, y, z));
      } else if (ComRef<VectorValue> vector = TryQuery<VectorValue>(value->punkVal, IID_VectorValue)) {
        if (SUCCEEDED(vector->GetVector(&x, &y, &z))) WriteVector(name, CPoint3d(x, y, z));
      }
      break;
    }
    // Empty and null values and VT_DISPATCH objects end here too, so their names still appear in
    // the output.
    default:
      Print("<Option name=\"%s\" value=\"unknown type\" />\n", name);
      break;
  }
  VariantClear(value);
}

// Looks the flag up without writing anything or changing m_bColorByLayer. The first match ends the
// search, and *found_value is set only when the result is true.
bool CXMLExporter::FindDisplayColorByLayer(ModelDocument* document, bool* found_value) {
  if (!document) return false;
  CheckHResult hr;
  ComRef<OptionsManager> manager;
  hr = document->GetOptionsManager(manager.Out());
  if (!manager) return false;
  int32_t count = 0;
  hr = manager->GetCount(&count);
  for (int32_t i = 0; i < count; ++i) {
    std::string name;
    ComRef<OptionList> list = ProviderOptions(manager.Get(), i, &name);
    if (!list) continue;
    int32_t options = 0;
    hr = list->GetCount(&options);
    for (int32_t j = 0; j < options; ++j) {
      BstrHolder key;
      VariantHolder value;
      if (!ReadOption(list.Get(), j, &key, &value)) continue;
      if (platform::EqualNoCaseAscii(ModelText(key.Get()), kColorByLayerKey)) {
        *found_value = BooleanField(*value.Get());
        return true;
      }
    }
  }
  return false;
}

// A missing option and one that is switched off both give false; callers that must tell them apart
// need FindDisplayColorByLayer.
bool CXMLExporter::GetDisplayColorByLayer(ModelDocument* document) {
  bool value = false;
  if (!FindDisplayColorByLayer(document, &value)) return false;
  return value;
}

// ---- camera and pages -------------------------------------------------------------

void CXMLExporter::WriteCamera(ModelCamera* camera) {
  // The camera calls are tested one by one instead of being strict: a value that cannot be read
  // loses its element, and the rest of the camera is still written.
  if (!camera) return;
  Print("<SkpCamera>\n");
  OpenBlock();
  double x = 0.0, y = 0.0, z = 0.0;
  if (SUCCEEDED(camera->GetEye(&x, &y, &z))) WritePoint("Eye", CPoint3d(x, y, z));
  // The coordinates are reset before each call so that a call which succeeds without filling them
  // cannot repeat the previous point.
  x = y = z = 0.0;
  if (SUCCEEDED(camera->GetTarget(&x, &y, &z))) WritePoint("Target", CPoint3d(x, y, z));
  x = y = z = 0.0;
  if (SUCCEEDED(camera->GetDirection(&x, &y, &z))) WriteVector("Direction", CPoint3d(x, y, z));
  x = y = z = 0.0;
  if (SUCCEEDED(camera->GetUp(&x, &y, &z))) WriteVector("Up", CPoint3d(x, y, z));

  // The projection decides which size is written: Height for a parallel camera, FieldOfView for a
  // perspective one. If the projection cannot be read, neither appears.
  int32_t parallel = 0;
  if (SUCCEEDED(camera->IsParallel(&parallel))) {
    Print("<Projection> %s </Projection>\n", parallel ? "parallel" : "perspective");
    double value = 0.0;
    if (!parallel) {
      // The format fills up to eight characters with four decimals, so 35 is written as 35.0000
      // with one extra space in front.
      if (SUCCEEDED(camera->GetFieldOfView(&value))) Print("<FieldOfView> %8.4lf </FieldOfView>\n", value);
    } else {
      if (SUCCEEDED(camera->GetHeight(&value))) Print("<Height> %8.4lf </Height>\n", value);
    }
  }
  double value = 0.0;
  if (SUCCEEDED(camera->GetAspect(&value))) Print("<Aspect> %8.4lf </Aspect>\n", value);
  value = 0.0;
  if (SUCCEEDED(camera->GetNear(&value))) Print("<Near> %8.4lf </Near>\n", value);
  value = 0.0;
  if (SUCCEEDED(camera->GetFar(&value))) Print("<Far> %8.4lf </Far>\n", value);
  value = 0.0;
  if (SUCCEEDED(camera->GetImageWidth(&value))) Print("<ImageWidth> %8.4lf </ImageWidth>\n", value);
  int32_t is_height = 0;
  if (SUCCEEDED(camera->IsFieldOfViewHeight(&is_height))) {
    Print("<FieldOfViewIsHeight> %d </FieldOfViewIsHeight>\n", static_cast<int>(is_height));
  }
  CloseBlock();
  Print("</SkpCamera>\n\n");
}

// A document without pages, or with a null collection, still gets an empty SkpPages element with
// count="0".
void CXMLExporter::WritePages(ModelDocument* document) {
  if (!document) return;
  CheckHResult hr;
  ComRef<ItemCollection> pages;
  hr = document->GetPages(pages.Out());
  WriteCountedBlock<ModelPage>("SkpPages", pages.Get(), StrictCount(pages.Get()), true,
                               [this](ModelPage* page) { WritePage(page); });
}

// A name that cannot be read is left out, but a failed flag or hidden-layer call throws and ends
// the page midway, with its element still open.
void CXMLExporter::WritePage(ModelPage* page) {
  CheckHResult hr;
  Print("<Page id=\"%d\">\n", GetEntityId(page));
  OpenBlock();
  BstrHolder name;
  if (SUCCEEDED(page->GetName(name.Out()))) Print("<Name>%s</Name>\n", ModelText(name.Get()).c_str());

  // The six flags, each from a strict call, in their fixed order.
  struct FlagLine {
    // Pointer to the member function that reads the flag, so that one loop serves the whole table.
    // A new flag needs just a new row, and the order of the rows is the order of the elements.
    HRESULT (ModelPage::*read)(int32_t*);
    const char* element;
  };
  static const FlagLine kFlagLines[] = {
      {&ModelPage::UseCamera, "UseCamera"},
      {&ModelPage::UseHidden, "UseHidden"},
      {&ModelPage::UseHiddenLayers, "UseHiddenLayers"},
      {&ModelPage::UseShadowInfo, "UseShadowInfo"},
      {&ModelPage::UseSketchCS, "UseSketchCS"},
      {&ModelPage::UseRenderingOptions, "UseRenderingOptions"},
  };
  for (const FlagLine& line : kFlagLines) {
    int32_t flag = 0;
    hr = (page->*line.read)(&flag);
    Print("<%s>%s</%s>\n", line.element, TrueFalse(flag), line.element);
  }

  // Read again because the loop above keeps no flag beyond its own pass.
  int32_t use_camera = 0;
  hr = page->UseCamera(&use_camera);
  if (use_camera) {
    ComRef<ModelCamera> camera;
    // The result is deliberately not assigned to hr: if the call fails, camera stays null and the
    // page is written without one.
    page->GetCamera(camera.Out());
    if (camera) WriteCamera(camera.Get());
  }

  // The hidden layers are listed whatever the UseHiddenLayers flag says; a reader has to combine
  // the two.
  ComRef<ItemCollection> hidden;
  hr = page->GetHiddenLayers(hidden.Out());
  ForEachItem<ModelLayer>(hidden.Get(), [this](ModelLayer* layer) {
    // The lambda captures only this, so it needs a checker of its own; a layer whose name cannot
    // be read throws out of the walk.
    CheckHResult named;
    BstrHolder layer_name;
    named = layer->GetName(layer_name.Out());
    Print("<LayerOff>%s</LayerOff>\n", ModelText(layer_name.Get()).c_str());
  });
  CloseBlock();
  Print("</Page>\n");
}

// ---- attributes -------------------------------------------------------------------

void CXMLExporter::WriteDocumentAttributes() { WriteAttributeBlock(m_pDocument, true); }

void CXMLExporter::WriteAttributes(IUnknown* entity) { WriteAttributeBlock(entity, false); }

// document_form picks both the element name and the empty line after the block. Component
// definitions pass true as well, so their attributes also appear under DocumentAttributes.
void CXMLExporter::WriteAttributeBlock(IUnknown* object, bool document_form) {
  ComRef<AttributeHolder> holder = TryQuery<AttributeHolder>(object, IID_AttributeHolder);
  if (!holder) return;
  CheckHResult hr;
  ComRef<ItemCollection> attributes;
  hr = holder->GetAttributes(attributes.Out());
  const int count = StrictCount(attributes.Get());
  // An object without attributes gets no element at all, so this test must stay ahead of
  // WriteCountedBlock, which would write an empty one.
  if (count <= 0) return;
  WriteCountedBlock<IUnknown>(document_form ? "DocumentAttributes" : "Attributes", attributes.Get(), count,
                              document_form, [this](IUnknown* attribute) { WriteAttribute(attribute); });
}

// The kinds are tried from the specific to the general: dictionary, face texture coordinates, then
// any entity, which is written by its type name. The last query is strict, so an attribute that is
// no ModelEntity either throws.
void CXMLExporter::WriteAttribute(IUnknown* attribute) {
  if (ComRef<NamedAttributeSet> dictionary = TryQuery<NamedAttributeSet>(attribute, IID_NamedAttributeSet)) {
    WriteAttributeDictionary(dictionary.Get());
    return;
  }
  if (ComRef<FaceUvAttribute> uv = TryQuery<FaceUvAttribute>(attribute, IID_FaceUvAttribute)) {
    WriteFaceTextureCoordsAttribute(uv.Get());
    return;
  }
  ComRef<ModelEntity> entity = StrictQuery<ModelEntity>(attribute, IID_ModelEntity);
  if (!entity) return;
  CheckHResult hr;
  BstrHolder type_name;
  hr = entity->GetTypeName(type_name.Out());
  Print("<Attribute-Unknown name=\"%s\"/>\n", ModelText(type_name.Get()).c_str());
}

void CXMLExporter::WriteFaceTextureCoordsAttribute(FaceUvAttribute*) {
  Print("<FaceTextureCoordsAttribute>\n");
  Print("</FaceTextureCoordsAttribute>\n");
}

void CXMLExporter::WriteAttributeDictionary(NamedAttributeSet* dictionary) {
  CheckHResult hr;
  Print("<AttributeDictionary>\n");
  BstrHolder name;
  hr = dictionary->GetName(name.Out());
  Print("<Name>%s</Name>\n", ModelText(name.Get()).c_str());
  int32_t count = 0;
  // This count is only printed. The entries come from the enumerator, whose end is decided by its
  // own results.
  hr = dictionary->GetCount(&count);
  Print("<Count>%ld</Count>\n", static_cast<long>(count));

  ComRef<IUnknown> enumerator_object;
  hr = dictionary->GetEnumerator(enumerator_object.Out());
  // A dictionary whose enumerator lacks this interface is still written, with its name and count
  // but no entries.
  ComRef<IEnumVARIANT> enumerator = TryQuery<IEnumVARIANT>(enumerator_object.Get(), IID_IEnumVARIANT);
  if (enumerator) {
    VariantHolder element;
    for (;;) {
      // A fresh value for every fetch; anything but one whole element ends
      // the entries.
      element.Clear();
      uint32_t fetched = 0;
      // At the end Next returns S_FALSE, which is a success code, so a SUCCEEDED test would not
      // stop the loop.
      if (enumerator->Next(1, element.Get(), &fetched) != S_OK || fetched != 1) break;
      if (element.Get()->vt != VT_UNKNOWN || !element.Get()->punkVal) break;
      ComRef<AttributeEntry> entry = StrictQuery<AttributeEntry>(element.Get()->punkVal, IID_AttributeEntry);
      if (!entry) break;
      // The entry's value gets its own holder, apart from element, because WriteOptionValue clears
      // what it is given while element still holds the entry object.
      VariantHolder value;
      hr = entry->GetValue(value.Get());
      BstrHolder key;
      hr = entry->GetKey(key.Out());
      WriteOptionValue(key.Get(), value.Get());
    }
  }
  Print("</AttributeDictionary>\n");
}

// ---- materials and layers ---------------------------------------------------------

void CXMLExporter::WriteMaterials() {
  // Needs m_bColorByLayer from the options and, for the texture paths, m_bTextureWriteFailed from
  // WriteTextures, so it belongs after both. It must also come before WriteLayers, which fills in
  // the entries collected here.
  if (!m_pOptions || !m_pOptions->m_bMaterials || !m_pDocument) return;
  CheckHResult hr;
  if (m_bColorByLayer) {
    // The materials of the layers, one per layer that has one.
    ComRef<ItemCollection> layers;
    hr = m_pDocument->GetLayers(layers.Out());
    // The count written is the number of layers. A layer without a material passes null to
    // WriteMaterial, which writes nothing for it.
    WriteCountedBlock<ModelLayer>("SkpMaterials", layers.Get(), StrictCount(layers.Get()), true,
                                  [this](ModelLayer* layer) {
                                    CheckHResult found;
                                    ComRef<ModelMaterial> material;
                                    found = layer->GetMaterial(material.Out());
                                    WriteMaterial(material.Get());
                                  });
  } else {
    ComRef<ItemCollection> materials;
    hr = m_pDocument->GetMaterials(materials.Out());
    WriteCountedBlock<ModelMaterial>("SkpMaterials", materials.Get(), StrictCount(materials.Get()), true,
                                     [this](ModelMaterial* material) { WriteMaterial(material); });
  }
}

void CXMLExporter::WriteMaterial(ModelMaterial* material) {
  if (!material) return;
  CheckHResult hr;
  const int id = GetEntityId(material);
  Print("<SkpMaterial id=\"%d\">\n", id);
  OpenBlock();

  BstrHolder name_text;
  hr = material->GetName(name_text.Out());
  const std::string name = ModelText(name_text.Get());
  // With colour by layer, each material is remembered under its name with layer id -1. WriteLayer
  // later puts in the id and name of the matching layer; an entry without a match keeps -1.
  if (m_bColorByLayer) {
    CLayerMaterialEntry entry;
    entry.m_nLayerId = -1;
    entry.m_nMaterialId = id;
    entry.m_strMaterialName = name;
    m_layerMaterials.push_back(entry);
  }
  Print("<Name> \"%s\" </Name>\n", name.c_str());

  uint32_t color = 0;
  hr = material->GetColor(&color);
  // Six digits with leading zeros: a value of 0x1234 is written as #001234.
  Print("<Color> #%06x </Color>\n", static_cast<unsigned>(color));

  int32_t uses_alpha = 0;
  double alpha = 0.0;
  hr = material->UsesAlpha(&uses_alpha);
  hr = material->GetAlpha(&alpha);
  // A material that does not use its alpha is written as opaque, 1.000000, whatever GetAlpha
  // returned. The call is still strict, so its failure throws even then.
  Print("<Alpha>%lf</Alpha>\n", uses_alpha ? alpha : 1.0);
  Print("<usesAlpha>%ld</usesAlpha>\n", static_cast<long>(uses_alpha));

  int32_t is_texture = 0;
  int32_t is_color = 0;
  hr = material->IsTexture(&is_texture);
  hr = material->IsColor(&is_color);
  Print("<IsColor> %ld  </IsColor>\n", static_cast<long>(is_color));
  Print("<IsTexture> %ld  </IsTexture>\n", static_cast<long>(is_texture));

  if (is_texture) {
    ComRef<ModelTexture> texture;
    hr = material->GetTexture(texture.Out());
    if (texture) {
      Print("<SkpTexture>\n");
      OpenBlock();
      BstrHolder file_text;
      hr = texture->GetFileName(file_text.Out());
      const std::string file_part = TextureFilePart(ModelText(file_text.Get()));
      const std::string folder = get_temporary_image_directory();
      std::string path;
      // After a failed texture pass the folder has been cleaned, so each image is saved here on
      // its own, as PNG. The name keeps its stem: brick.jpg becomes brick.png.
      if (m_bWriteTexturesAsPng || m_bTextureWriteFailed) {
        path = folder + platform::RemoveExtension(file_part) + ".png";
        // A stored name without a file part ("..") names no file to save.
        if (!folder.empty() && !file_part.empty() && !platform::PathExists(path))
          texture->SaveImage(platform::NarrowToWide(path).c_str());
      } else {
        // Here no file is made: the path names what the texture pass is expected to have put in
        // the folder. Folder and name are joined without a separator, so the folder must end with
        // one.
        path = folder + file_part;
      }
      Print("<Path> %s </Path>\n", path.c_str());
      double width = 0.0;
      double height = 0.0;
      hr = texture->GetWidth(&width);
      hr = texture->GetHeight(&height);
      Print("<Size width=\"%8.4lf\" height=\"%8.4lf\" />\n", width, height);
      CloseBlock();
      Print("</SkpTexture>\n");
    }
  }
  CloseBlock();
  Print("</SkpMaterial>\n");
}

// Must follow WriteMaterials when colour by layer is on, because WriteLayer looks for its material
// among the entries gathered there.
void CXMLExporter::WriteLayers() {
  if (!m_pOptions || !m_pOptions->m_bLayers || !m_pDocument) return;
  CheckHResult hr;
  ComRef<ItemCollection> layers;
  hr = m_pDocument->GetLayers(layers.Out());
  WriteCountedBlock<ModelLayer>("SkpLayers", layers.Get(), StrictCount(layers.Get()), true,
                                [this](ModelLayer* layer) { WriteLayer(layer); });
}

void CXMLExporter::WriteLayer(ModelLayer* layer) {
  const int id = GetEntityId(layer);
  Print("<Layer id=\"%d\">\n", id);
  OpenBlock();
  // Declared outside the test because the matching below uses it; if the name cannot be read it
  // stays empty, and neither Name nor the Layer0 id is set.
  std::string name;
  BstrHolder name_text;
  if (SUCCEEDED(layer->GetName(name_text.Out()))) {
    name = ModelText(name_text.Get());
    Print("<Name> \"%s\" </Name>\n", name.c_str());
  }
  // Unlike the material names below, this name is compared exactly, so "layer0" does not count.
  if (name == "Layer0") m_nLayer0Id = id;
  if (m_bColorByLayer) {
    // Layer and material are paired by name alone: the layer Walls takes the first entry called
    // Layer_Walls, in any ASCII case.
    const std::string material_name = "Layer_" + name;
    // Taken by reference, since the entry itself must be changed and not a copy.
    for (CLayerMaterialEntry& entry : m_layerMaterials) {
      if (platform::EqualNoCaseAscii(entry.m_strMaterialName, material_name)) {
        entry.m_nLayerId = id;
        entry.m_strLayerName = name;
        break;
      }
    }
  }
  uint32_t color = 0;
  if (SUCCEEDED(layer->GetColor(&color))) Print("<Color> #%06x </Color>\n", static_cast<unsigned>(color));
  int32_t visible = 0;
  if (SUCCEEDED(layer->IsVisible(&visible))) Print("<Visible> %s </Visible>\n", TrueFalse(visible));
  CloseBlock();
  Print("</Layer>\n");
}

// ---- component definitions ----------------------------------------------------------

void CXMLExporter::WriteComponentDefinitions(ModelDocument* document) {
  if (!document) return;
  CheckHResult hr;
  ComRef<ItemCollection> definitions;
  hr = document->GetComponentDefinitions(definitions.Out());
  WriteComponentDefinitionList(definitions.Get());
}

// Takes the collection directly, so a list from another source can be written in the same form; a
// null list gives an empty element.
void CXMLExporter::WriteComponentDefinitionList(ItemCollection* definitions) {
  WriteCountedBlock<ModelComponentDefinition>(
      "SkpComponentDefinitions", definitions, StrictCount(definitions), true,
      [this](ModelComponentDefinition* definition) { WriteComponentDefinition(definition); });
}

void CXMLExporter::WriteComponentDefinition(ModelComponentDefinition* definition) {
  CheckHResult hr;
  BstrHolder name, guid, path;
  int32_t internal = 0;
  hr = definition->GetName(name.Out());
  hr = definition->GetGuid(guid.Out());
  // The path is read for internal definitions too, so a failure there throws even though the Path
  // element is then left out.
  hr = definition->GetPath(path.Out());
  hr = definition->IsInternal(&internal);
  const long id = GetEntityId(definition);

  // The texts made by ModelText are temporaries that last until this call ends, so their c_str
  // pointers must not be kept beyond it.
  Print("<SkpComponentDefinition id=\"%ld\" name=\"%s\" guid=\"%s\" isInternal=\"%s\">\n", id,
        ModelText(name.Get()).c_str(), ModelText(guid.Get()).c_str(), TrueFalse(internal));
  OpenBlock();
  Print("<XComponentDefinition> %ld </XComponentDefinition>\n", id);
  if (!internal) Print("<Path>%s</Path>\n", ModelText(path.Get()).c_str());

  ComRef<PointValue> insertion;
  hr = definition->GetInsertionPoint(insertion.Out());
  // A definition without an insertion point, or with one whose coordinates cannot be read, is
  // written without the element; a failure of GetInsertionPoint itself throws.
  if (insertion) {
    double x = 0.0, y = 0.0, z = 0.0;
    if (SUCCEEDED(insertion->GetPoint(&x, &y, &z))) WritePoint("InsertionPoint", CPoint3d(x, y, z));
  }
  WriteAttributeBlock(definition, true);
  CloseBlock();
  Print("</SkpComponentDefinition>\n\n");
}
