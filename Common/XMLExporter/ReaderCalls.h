// Strict collection walks shared by the sections: a failed call throws its
// code (CheckHResult); a null collection counts as empty.
#pragma once
#include "Common/XMLExporter/XMLExporter.h"

inline int StrictCount(ItemCollection* collection) {
  if (!collection) return 0;
  int32_t count = 0;
  CheckHResult hr;
  hr = collection->GetCount(&count);
  return count;
}

inline ComRef<IUnknown> StrictItem(ItemCollection* collection, int index) {
  ComRef<IUnknown> item;
  CheckHResult hr;
  hr = collection->GetItem(index, item.Out());
  return item;
}

template <class T>
ComRef<T> StrictQuery(IUnknown* object, const GUID& iid) {
  ComRef<T> result;
  CheckHResult hr;
  hr = QueryInto(object, iid, result);
  return result;
}

// An interface the object may lack; null when it does.
template <class T>
ComRef<T> TryQuery(IUnknown* object, const GUID& iid) {
  ComRef<T> result;
  QueryInto(object, iid, result);
  return result;
}
