// The texture pass, the clean-up of the temporary image folder and the
// folder scanner.
#include <algorithm>

#include "Common/XMLExporter/ReaderCalls.h"
#include "Common/XMLExporter/XMLExporter.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "tessel/temp_folders.h"

std::string GetFileExtension(const std::string& path) {
  const std::string extension = platform::FindExtension(path);
  return extension.empty() ? std::string() : "." + extension;
}

// ---- CFileFinder --------------------------------------------------------------------

bool CFileFinder::FindFirst(const std::string& folder) {
  Close();
  m_strName = folder;
  m_strPattern = platform::JoinPath(folder, "*.*");
  std::vector<platform::DirEntry> entries;
  if (!platform::ListDirectory(folder, &entries)) return false;
  for (const platform::DirEntry& entry : entries) {
    if (entry.name == "." || entry.name == "..") continue;
    unsigned attributes = kAttributeNormal;
    if (entry.is_directory) attributes = kAttributeDirectory;
    if (entry.is_symlink) attributes |= kAttributeLink;
    m_names.push_back(entry.name);
    m_attributes.push_back(attributes);
    m_sizes.push_back(static_cast<uint32_t>(entry.size & 0xFFFFFFFFu));
  }
  m_nNext = 0;
  m_bOpen = true;
  m_bFirstPending = true;
  return true;
}

bool CFileFinder::FindNext() {
  if (!m_bOpen) return false;
  m_bFirstPending = false;
  if (m_nNext >= m_names.size()) return false;
  m_strName = m_names[m_nNext];
  m_nAttributes = m_attributes[m_nNext];
  m_nSizeLow = m_sizes[m_nNext];
  ++m_nNext;
  return true;
}

void CFileFinder::Close() {
  m_bOpen = false;
  m_bFirstPending = false;
  m_names.clear();
  m_attributes.clear();
  m_sizes.clear();
  m_nNext = 0;
}

// ---- clean-up -------------------------------------------------------------------------

namespace {

// Only the image folder below our own temporary folder is ever emptied:
// an absolute path that goes on below that folder, itself a real folder and
// not a symbolic link.
bool IsCleanableImageFolder(const std::string& folder) {
  const std::string temporary = get_temporary_directory();
  if (temporary.size() < 2 || temporary[0] != '/') return false;
  if (folder.size() <= temporary.size() || folder.compare(0, temporary.size(), temporary) != 0) return false;
  std::string bare = folder;
  while (bare.size() > 1 && bare.back() == '/') bare.pop_back();
  if (bare.size() <= temporary.size()) return false;
  if (platform::IsSymbolicLink(bare)) return false;
  return platform::IsDirectory(bare);
}

}  // namespace

void CXMLExporter::CleanTextureDirectory() {
  m_settledFaceTextures.clear();  // the files they rest on may go
  const std::string folder = get_temporary_image_directory();
  if (!IsCleanableImageFolder(folder)) return;
  CFileFinder finder;
  if (!finder.FindFirst(folder)) return;
  while (finder.FindNext()) {
    // Every entry but a folder goes: files, links (the link itself, never
    // what it points to, so that none can stand in for a texture) and any
    // other kind. Deleting never follows a link and never takes a folder.
    const unsigned attributes = finder.Attributes();
    if ((attributes & CFileFinder::kAttributeDirectory) && !(attributes & CFileFinder::kAttributeLink)) continue;
    const std::string entry = platform::JoinPath(folder, finder.Name());
    // The model itself may lie there; a link to it, or another name of it,
    // goes without taking it along.
    if (!m_strModelPath.empty() && platform::IsOwnNameOf(entry, m_strModelPath)) continue;
    platform::DeleteFile(entry);
  }
  finder.Close();
}

// ---- texture pass -----------------------------------------------------------------------

void CXMLExporter::WriteTextures() {
  if (!m_pOptions || !m_pOptions->m_bMaterials || !m_pDocument) return;
  CheckHResult hr;
  ComRef<DocumentHost> host;
  hr = m_pDocument->GetDocumentHost(host.Out());
  if (!host) return;
  ComRef<IUnknown> writer_object;
  hr = host->GetTextureWriter(writer_object.Out());
  if (!writer_object) return;
  m_pTextureWriter = StrictQuery<TextureWriter>(writer_object.Get(), IID_TextureWriter);
  if (!m_pTextureWriter) return;

  if (m_bColorByLayer) {
    Print("##QZT   LoadTexturesFromLayers\n");
    LoadTexturesFromLayers();
  } else {
    ComRef<EntityContainer> container = StrictQuery<EntityContainer>(m_pDocument, IID_EntityContainer);
    Print("##QZT   LoadTexturesFromEntities\n");
    m_definitionPath.clear();
    LoadTexturesFromEntities(container.Get());
  }
  Print("##QZT   m_pTextureWriter->WriteAllTextures\n");

  m_bTextureWriteFailed = false;
  const std::string folder = get_temporary_image_directory();
  if (folder.empty() || FAILED(m_pTextureWriter->WriteAllTextures(platform::NarrowToWide(folder).c_str(), 0))) {
    // Half-written texture files must not be taken for good ones.
    m_bTextureWriteFailed = true;
    CleanTextureDirectory();
  }
}

void CXMLExporter::LoadTexturesFromLayers() {
  CheckHResult hr;
  ComRef<ItemCollection> layers;
  hr = m_pDocument->GetLayers(layers.Out());
  ForEachItem<ModelLayer>(layers.Get(), [this](ModelLayer* layer) {
    CheckHResult loaded;
    int32_t index = 0;
    loaded = m_pTextureWriter->LoadLayerTexture(layer, &index);
  });
}

void CXMLExporter::LoadTexturesFromEntities(EntityContainer* container) {
  if (!container) return;
  CheckHResult hr;

  ComRef<ItemCollection> instances;
  hr = container->GetComponentInstances(instances.Out());
  ForEachItem<ModelComponentInstance>(instances.Get(), [this](ModelComponentInstance* instance) {
    CheckHResult call;
    int32_t index = 0;
    ComRef<ModelEntity> entity = StrictQuery<ModelEntity>(instance, IID_ModelEntity);
    call = m_pTextureWriter->LoadInstanceTexture(entity.Get(), &index);
    ComRef<ModelComponentDefinition> definition;
    call = instance->GetDefinition(definition.Out());
    if (!definition) return;
    ComRef<EntityContainer> inner = StrictQuery<EntityContainer>(definition.Get(), IID_EntityContainer);
    // A definition that holds itself is collected once on each path.
    const void* identity = ObjectIdentity(definition.Get());
    if (OnDefinitionPath(identity)) return;
    m_definitionPath.push_back(identity);
    LoadTexturesFromEntities(inner.Get());
    m_definitionPath.pop_back();
  });

  ComRef<ItemCollection> groups;
  hr = container->GetGroups(groups.Out());
  ForEachItem<ModelGroup>(groups.Get(), [this](ModelGroup* group) {
    CheckHResult call;
    int32_t index = 0;
    call = m_pTextureWriter->LoadGroupTexture(group, &index);
    ComRef<EntityContainer> inner = StrictQuery<EntityContainer>(group, IID_EntityContainer);
    LoadTexturesFromEntities(inner.Get());
  });

  ComRef<ItemCollection> images;
  hr = container->GetImages(images.Out());
  ForEachItem<ModelImage>(images.Get(), [this](ModelImage* image) {
    CheckHResult call;
    int32_t index = 0;
    call = m_pTextureWriter->LoadImageTexture(image, &index);
  });

  ComRef<ItemCollection> faces;
  hr = container->GetFaces(faces.Out());
  ForEachItem<ModelFace>(faces.Get(), [this](ModelFace* face) {
    CheckHResult call;
    int32_t index = 0;
    call = m_pTextureWriter->LoadFaceTexture(face, 1, &index);
    call = m_pTextureWriter->LoadFaceTexture(face, 0, &index);
  });
}
