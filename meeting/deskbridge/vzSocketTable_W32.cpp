/*
 * Tracks which of the 128 socket slots are taken, and makes the two events that belong to the
 * table. The flags are this object's own memory and no lock guards them here; the shared array is
 * neither mapped nor written by these methods.
 */
#include "meeting/deskbridge/vzSocketTable_W32.h"

#include "platform/named_objects.h"

vzSocketTable_W32::vzSocketTable_W32() : m_pSocket(nullptr) {
  for (bool& used : m_bInUse) used = false;
  m_szSocketMapName[0] = m_szSocketWaitName[0] = m_szClientContactName[0] = '\0';
}

vzSocketTable_W32::~vzSocketTable_W32() = default;

void vzSocketTable_W32::SetName(const char* name) {
  vzNamedObject_W32::SetName(name);
  FormName(m_szSocketMapName, "_Server_Socket_Mem");
  FormName(m_szSocketWaitName, "_Server_Socket_Wait");
  FormName(m_szClientContactName, "_Server_Client_Contact");
}

bool vzSocketTable_W32::Create() {
  m_hSocketWait = CreateNamedEvent(m_szSocketWaitName);
  m_hClientContact = CreateNamedEvent(m_szClientContactName);
  return m_hSocketWait && m_hClientContact;
}

void vzSocketTable_W32::Close() {
  m_hSocketWait.reset();
  m_hClientContact.reset();
}

int vzSocketTable_W32::FindFreeSlot() const {
  for (int i = 0; i < vzChannel::kSocketSlots; ++i)
    if (!m_bInUse[i]) return i;
  // 129 lies outside 0-127, so IsInUse answers false for it and ReleaseSlot ignores it.
  return kNoFreeSlot;
}

bool vzSocketTable_W32::AcquireSlot(int* slot) {
  int free = FindFreeSlot();
  // On failure *slot keeps its old value, so callers must look at the result first.
  if (free == kNoFreeSlot) return false;
  m_bInUse[free] = true;
  *slot = free;
  return true;
}

void vzSocketTable_W32::ReleaseSlot(int slot) {
  if (slot >= 0 && slot < vzChannel::kSocketSlots) m_bInUse[slot] = false;
}

bool vzSocketTable_W32::IsInUse(int slot) const {
  return slot >= 0 && slot < vzChannel::kSocketSlots && m_bInUse[slot];
}
