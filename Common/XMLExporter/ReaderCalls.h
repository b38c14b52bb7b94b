// Strict collection walks shared by the sections: a failed call throws its
// code (CheckHResult); a null collection counts as empty.
#pragma once
#include <utility>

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

// Each of the first `count` items of a collection (strict calls), as the
// item interface T, goes to `visit`; null items are passed over.
template <class T, class Visit>
void ForEachItem(ItemCollection* collection, int count, Visit visit) {
  for (int i = 0; i < count; ++i) {
    ComRef<T> item = ItemAs<T>(StrictItem(collection, i));
    if (item) visit(item.Get());
  }
}

// Each item of a collection; its count is read first (strict).
template <class T, class Visit>
void ForEachItem(ItemCollection* collection, Visit visit) {
  ForEachItem<T>(collection, StrictCount(collection), visit);
}

// The faces and edge lines of an entity list: an item that comes with a
// success code other than S_OK is passed over; a failure code is thrown.
template <class T, class Visit>
void ForEachDrawnItem(ItemCollection* collection, Visit visit) {
  const int count = StrictCount(collection);
  for (int i = 0; i < count; ++i) {
    ComRef<IUnknown> item;
    CheckHResult hr;
    hr = collection->GetItem(i, item.Out());
    if (hr != S_OK || !item) continue;
    visit(ItemAs<T>(std::move(item)));
  }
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
