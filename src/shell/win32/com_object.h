// shell (Windows): IUnknown for our own COM objects: reference counted from 1, answering for
// the interface it implements (and the base interfaces listed after it).
#pragma once

#include <windows.h>
// after <windows.h>
#include <unknwn.h>

#include <atomic>

namespace lodestel::shell {

template <class I, class... Bases>
class ComObject : public I {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (::IsEqualGUID(iid, IID_IUnknown) || ::IsEqualGUID(iid, I::kIid) ||
        (::IsEqualGUID(iid, Bases::kIid) || ...)) {
      *out = static_cast<I*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  virtual ~ComObject() = default;

 private:
  std::atomic<ULONG> refs_{1};
};

}  // namespace lodestel::shell
