/*
 * Makes the request block zeroed and only then sets the socket, since zero could pass for a real
 * descriptor.
 */
#include "meeting/common/QnRequest.h"

#include <cstring>

#include "platform/sockets.h"

tagREQUEST* QnNewRequest(QnDevice* device) {
  tagREQUEST* request = new tagREQUEST;
  std::memset(request, 0, sizeof *request);
  request->m_nClientSocket = platform::kNoSocket;
  request->m_pDevice = device;
  return request;
}

void QnFreeRequest(tagREQUEST* request) { delete request; }
