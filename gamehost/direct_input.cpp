// DirectInput as the game drives it, headless: no window and no cooperative level, so acquiring may
// fail, which is recorded; the state poll is what matters, and it runs either way. Whether an object
// is the plug-in's wrapper is told by the module that holds its vtable.
#include "direct_input.h"

#include <dinput.h>

#include <string>

#include "platform/host.h"
#include "results.h"
#include "slots.h"

namespace direct_input {
namespace {

IDirectInput8A* interface_ = nullptr;
IDirectInputDevice8A* mouse = nullptr;
IDirectInputDevice8A* keyboard = nullptr;

// The file name, without folder, of the module whose image holds the object's vtable.
std::string vtable_module(const void* object) {
  if (!object) return "-";
  const void* vtable = *static_cast<void* const*>(object);
  HMODULE module = nullptr;
  if (!GetModuleHandleExA(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          static_cast<const char*>(vtable), &module))
    return "unknown";
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(module, path, sizeof path);
  if (length == 0 || length >= sizeof path) return "unknown";
  const std::string name(path, length);
  return as_word(name.substr(name.find_last_of("\\/") + 1).c_str());
}

IDirectInputDevice8A* create_device(const char* what, REFGUID guid) {
  IDirectInputDevice8A* device = nullptr;
  const HRESULT result = interface_->CreateDevice(guid, &device, nullptr);
  if (FAILED(result)) device = nullptr;
  record("device %s %08lX %s", what, static_cast<unsigned long>(result), vtable_module(device).c_str());
  return device;
}

template <class Interface>
void release(const char* what, Interface*& object) {
  if (!object) return;
  record("release %s %lu", what, object->Release());
  object = nullptr;
}

}  // namespace

void start() {
  const auto create = slots::read<DirectInput8CreateFn>(host::slot::DirectInput8Create);
  void* created = nullptr;
  const HRESULT result =
      create(GetModuleHandleA(nullptr), DIRECTINPUT_VERSION, IID_IDirectInput8A, &created, nullptr);
  interface_ = SUCCEEDED(result) ? static_cast<IDirectInput8A*>(created) : nullptr;
  record("direct_input %08lX %s", static_cast<unsigned long>(result), vtable_module(interface_).c_str());
  if (!interface_) return;

  mouse = create_device("mouse", GUID_SysMouse);
  if (mouse) {
    const HRESULT format = mouse->SetDataFormat(&c_dfDIMouse2);
    record("data_format %08lX", static_cast<unsigned long>(format));
    record("acquire %08lX", static_cast<unsigned long>(mouse->Acquire()));
  }
  keyboard = create_device("keyboard", GUID_SysKeyboard);
}

HRESULT poll_mouse() {
  if (!mouse) return S_FALSE;
  DIMOUSESTATE2 state;
  return mouse->GetDeviceState(sizeof state, &state);
}

void stop() {
  // Result ignored on purpose: a device that was never acquired reports so, and is released anyway.
  if (mouse) mouse->Unacquire();
  release("mouse", mouse);
  release("keyboard", keyboard);
  release("direct_input", interface_);
}

}  // namespace direct_input
