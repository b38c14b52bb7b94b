// The per-call request record that a host hands to a module with every call.
// The host allocates it as one block and frees it after the call; the module
// never frees it. The modules use three fields; the rest belongs to the host.
#pragma once
#include <cstddef>
#include <cstdint>

class QnDevice;

struct tagREQUEST {
  unsigned char m_host0[4];
  int32_t m_nClientSocket;  // the browser-side connection a module writes its page on
  unsigned char m_host1[4640];
  QnDevice* m_pDevice;        // the host's device
  const char* m_pUploadFile;  // the file the network layer is to upload, set by the module
  unsigned char m_host2[16];
};

constexpr size_t kQnRequestSize = 4680;
constexpr size_t kQnRequestSocketOffset = 4;
constexpr size_t kQnRequestDeviceOffset = 4648;
constexpr size_t kQnRequestUploadFileOffset = 4656;

static_assert(sizeof(tagREQUEST) == kQnRequestSize, "tagREQUEST is one block of 4680 bytes");
static_assert(offsetof(tagREQUEST, m_nClientSocket) == kQnRequestSocketOffset, "client socket");
static_assert(offsetof(tagREQUEST, m_pDevice) == kQnRequestDeviceOffset, "device pointer");
static_assert(offsetof(tagREQUEST, m_pUploadFile) == kQnRequestUploadFileOffset,
              "upload file name pointer");

// A zeroed block with the given device and no client socket (-1); free it
// with QnFreeRequest.
tagREQUEST* QnNewRequest(QnDevice* device);
void QnFreeRequest(tagREQUEST* request);
