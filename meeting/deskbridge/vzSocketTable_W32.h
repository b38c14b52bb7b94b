// The table of 128 socket slots shared with the client processes: the socket
// array in shared memory (each entry the socket's value in the client that
// holds it) and the service's own in-use flags.
#pragma once
#include <cstdint>
#include <memory>

#include "meeting/deskbridge/vzChannelLayout.h"
#include "meeting/deskbridge/vzNamedObject_W32.h"

class vzSocketTable_W32 : public vzNamedObject_W32 {
 public:
  static constexpr int kNoFreeSlot = 129;

  vzSocketTable_W32();
  ~vzSocketTable_W32() override;

  // Makes the Socket-Wait and Client-Contact events.
  bool Create() override;
  void Close() override;
  void SetName(const char* name) override;

  // The lowest slot not in use, or kNoFreeSlot.
  int FindFreeSlot() const;
  // Marks the lowest free slot in use; false when none is free.
  bool AcquireSlot(int* slot);
  // Clears the slot's flag; a number outside 0-127 is ignored.
  void ReleaseSlot(int slot);
  bool IsInUse(int slot) const;

  const char* GetSocketMapName() const { return m_szSocketMapName; }
  const char* GetSocketWaitName() const { return m_szSocketWaitName; }
  const char* GetClientContactName() const { return m_szClientContactName; }

  // Set by the owner of the table, which maps the socket array.
  std::unique_ptr<platform::SharedMemory> m_hSocketMap;
  std::unique_ptr<platform::NamedEvent> m_hSocketWait;
  std::unique_ptr<platform::NamedEvent> m_hClientContact;
  unsigned char* m_pSocket;

 private:
  bool m_bInUse[vzChannel::kSocketSlots];
  char m_szSocketMapName[kObjectNameSize];
  char m_szSocketWaitName[kObjectNameSize];
  char m_szClientContactName[kObjectNameSize];
};
