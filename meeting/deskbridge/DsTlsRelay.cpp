#include "meeting/deskbridge/DsTlsRelay.h"

#include <algorithm>

#include "meeting/common/QnLog.h"
#include "platform/tls.h"

namespace {
// Larger than a TLS record, so that a read takes a whole record and leaves
// nothing behind in the TLS layer while the relay waits on the sockets.
constexpr size_t kRelayBufferSize = 17 * 1024;
}  // namespace

DsTlsRelay::DsTlsRelay(platform::Socket proxySocket, std::unique_ptr<platform::TlsConnection> tls,
                       platform::Socket localEnd)
    : m_ProxySocket(proxySocket), m_pTls(std::move(tls)), m_LocalEnd(localEnd),
      m_bFinished(false), m_Thread(&DsTlsRelay::Relay, this) {}

DsTlsRelay::~DsTlsRelay() {
  // A shut local end wakes the relay, which then ends as for a closed client.
  platform::ShutdownSocket(m_LocalEnd, platform::ShutdownMode::Both);
  if (m_Thread.joinable()) m_Thread.join();
  platform::CloseSocket(m_LocalEnd);
  platform::CloseSocket(m_ProxySocket);
}

void DsTlsRelay::Relay() {
  std::unique_ptr<char[]> buffer(new char[kRelayBufferSize]);
  const platform::Socket watched[2] = {m_ProxySocket, m_LocalEnd};
  for (;;) {
    size_t ready = 0;
    if (platform::WaitReadable(watched, 2, platform::kSocketWaitForever, &ready) != 0) break;
    if (ready == 0) {
      size_t count = 0;
      platform::TlsReadStatus status = m_pTls->Read(buffer.get(), kRelayBufferSize, &count);
      if (status == platform::TlsReadStatus::TimedOut) continue;
      if (status != platform::TlsReadStatus::Data) break;
      if (platform::SendAll(m_LocalEnd, buffer.get(), count) != 0) break;
    } else {
      int error = 0;
      long n = platform::ReceiveSome(m_LocalEnd, buffer.get(), kRelayBufferSize, 0, &error);
      if (n <= 0) break;
      if (!m_pTls->WriteAll(buffer.get(), static_cast<size_t>(n))) break;
    }
  }
  m_pTls->Shutdown();
  // The client sees the end of the stream on its end of the pair.
  platform::ShutdownSocket(m_LocalEnd, platform::ShutdownMode::Both);
  QnLog::GetInstance()->Log("DsTlsRelay: relay ended", QnLog::kNormal);
  m_bFinished = true;
}

void DsTlsRelays::Add(std::unique_ptr<DsTlsRelay> relay) {
  m_Relays.erase(std::remove_if(m_Relays.begin(), m_Relays.end(),
                                [](const std::unique_ptr<DsTlsRelay>& r) {
                                  return r->IsFinished();
                                }),
                 m_Relays.end());
  m_Relays.push_back(std::move(relay));
}
