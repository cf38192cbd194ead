// The DirectInput wrappers: reference counting of their own, the system mouse wrapped at creation,
// and a straight forward of every other slot to the same slot of the wrapped interface.
#include "patch/direct_input_wrappers.h"

#include <cstring>
#include <new>

// Puts a layer between the game and DirectInput so that reading the system mouse also drives a
// per-frame callback. The creation function wraps the real interface and stores the callback in
// it, CreateDevice hands that callback to the mouse wrapper, and GetDeviceState there calls it
// before reading. Each wrapper owns one reference to its real interface and gives it up when its
// own count reaches 0. The assert ties the 20 bytes requested on each mouse read to the SDK's
// record, so a mismatch stops the build.
static_assert(sizeof(DIMOUSESTATE2) == mouse_state_bytes, "mouse state record size");

namespace {

// Compares all 16 bytes of the GUID, so only a request for GUID_SysMouse itself matches. A mouse
// requested by its own instance GUID does not, and CreateDevice then returns it unwrapped.
bool is_system_mouse(REFGUID device) {
  return std::memcmp(&device, &GUID_SysMouse, sizeof(GUID)) == 0;
}

}  // namespace

HRESULT create_fake_direct_input(DirectInput8CreateFn real_create, PollCallback on_mouse_poll,
                                 HINSTANCE instance, DWORD version, REFIID id, LPVOID* out, LPUNKNOWN outer) {
  // The real interface lands in a local first, so the game's out pointer never holds an unwrapped
  // object, even briefly.
  void* created = nullptr;
  const HRESULT result = real_create(instance, version, id, &created, outer);
  if (result != 0) return result;
  // Whatever interface was asked for, the object is used as the IDirectInput8A the game expects.
  auto* real = static_cast<IDirectInput8A*>(created);
  // The nothrow form yields null when memory runs out, so no exception passes through the game's
  // call and the failure can be reported as an HRESULT.
  auto* fake = new (std::nothrow) FakeDirectInput(real, on_mouse_poll);
  if (!fake) {
    // No wrapper exists to take over the reference from real_create, so it must be given back here
    // or the real object would leak.
    real->Release();
    return E_OUTOFMEMORY;
  }
  *out = static_cast<IDirectInput8A*>(fake);
  return 0;
}

// FakeDirectInput

HRESULT FakeDirectInput::QueryInterface(REFIID id, void** out) {
  // The wrapped object answers, so a reference gained here is counted there and not in
  // reference_count_.
  return wrapped_->QueryInterface(id, out);
}
ULONG FakeDirectInput::AddRef() {
  // Counts references to the wrapper alone; the wrapped object still sees just one. From the
  // initial 1, AddRef gives 2, then two Release calls give 1 and 0, and the second tears the
  // wrapper down.
  return static_cast<ULONG>(++reference_count_);
}
// The last reference releases the wrapped interface, once.
ULONG FakeDirectInput::Release() {
  if (--reference_count_ != 0) return static_cast<ULONG>(reference_count_);
  // Result ignored on purpose: what remains of the wrapped object's count is not ours.
  wrapped_->Release();
  // Requires that the wrapper was allocated with new. No member may be touched afterwards, which
  // is why a literal 0 is returned and not the count.
  delete this;
  return 0;
}

HRESULT FakeDirectInput::CreateDevice(REFGUID device, LPDIRECTINPUTDEVICE8A* out, LPUNKNOWN outer) {
  // Keyboards, joysticks and other devices go straight into the caller's out, with no wrapper and
  // no callback.
  if (!is_system_mouse(device)) return wrapped_->CreateDevice(device, out, outer);
  IDirectInputDevice8A* mouse = nullptr;
  const HRESULT result = wrapped_->CreateDevice(device, &mouse, outer);
  if (result != 0) return result;
  // The new wrapper gets its own copy of the callback pointer and no link back to this object, so
  // it does not depend on how long the FakeDirectInput lives.
  auto* fake = new (std::nothrow) FakeDirectInputDevice(mouse, on_mouse_poll_);
  if (!fake) {
    // As in create_fake_direct_input, the unwrapped device's only reference is dropped here, and
    // out stays unwritten.
    mouse->Release();
    return E_OUTOFMEMORY;
  }
  *out = fake;
  return 0;
}

HRESULT FakeDirectInput::EnumDevices(DWORD type, LPDIENUMDEVICESCALLBACKA callback, LPVOID context,
                                     DWORD flags) {
  // The callback receives device descriptions, not interfaces, so there is nothing to wrap; the
  // game still has to go through CreateDevice.
  return wrapped_->EnumDevices(type, callback, context, flags);
}
HRESULT FakeDirectInput::GetDeviceStatus(REFGUID instance) {
  return wrapped_->GetDeviceStatus(instance);
}
HRESULT FakeDirectInput::RunControlPanel(HWND owner, DWORD flags) {
  return wrapped_->RunControlPanel(owner, flags);
}
HRESULT FakeDirectInput::Initialize(HINSTANCE instance, DWORD version) {
  return wrapped_->Initialize(instance, version);
}
HRESULT FakeDirectInput::FindDevice(REFGUID device_class, LPCSTR name, LPGUID instance) {
  return wrapped_->FindDevice(device_class, name, instance);
}
HRESULT FakeDirectInput::EnumDevicesBySemantics(LPCSTR user, LPDIACTIONFORMATA format,
                                                LPDIENUMDEVICESBYSEMANTICSCBA callback, LPVOID context,
                                                DWORD flags) {
  // Unlike EnumDevices, this callback is handed device interfaces, and they come from the wrapped
  // object as they are.
  return wrapped_->EnumDevicesBySemantics(user, format, callback, context, flags);
}
HRESULT FakeDirectInput::ConfigureDevices(LPDICONFIGUREDEVICESCALLBACK callback,
                                          LPDICONFIGUREDEVICESPARAMSA parameters, DWORD flags,
                                          LPVOID context) {
  return wrapped_->ConfigureDevices(callback, parameters, flags, context);
}

// FakeDirectInputDevice

HRESULT FakeDirectInputDevice::QueryInterface(REFIID id, void** out) {
  return wrapped_->QueryInterface(id, out);
}
ULONG FakeDirectInputDevice::AddRef() {
  return static_cast<ULONG>(++reference_count_);
}
// The last reference releases the wrapped interface, once.
ULONG FakeDirectInputDevice::Release() {
  if (--reference_count_ != 0) return static_cast<ULONG>(reference_count_);
  // Result ignored on purpose: what remains of the wrapped object's count is not ours.
  wrapped_->Release();
  delete this;
  return 0;
}

// The game polls its mouse once per frame: the frame's work runs here, then the real poll, always
// for the full DIMOUSESTATE2 record.
HRESULT FakeDirectInputDevice::GetDeviceState(DWORD, LPVOID data) {
  // Runs even if the read below then fails, for instance because the device is not acquired. The
  // pointer is not checked, so it must not be null. Coming first, it also means the mouse is
  // sampled after any time the callback spends pacing the frame.
  on_poll_();
  // The caller's size is ignored, so data must have room for 20 bytes. DirectInput expects this
  // size to match the format set through SetDataFormat, which therefore has to describe a 20-byte
  // record.
  return wrapped_->GetDeviceState(mouse_state_bytes, data);
}

HRESULT FakeDirectInputDevice::GetCapabilities(LPDIDEVCAPS capabilities) {
  return wrapped_->GetCapabilities(capabilities);
}
HRESULT FakeDirectInputDevice::EnumObjects(LPDIENUMDEVICEOBJECTSCALLBACKA callback, LPVOID context,
                                           DWORD flags) {
  return wrapped_->EnumObjects(callback, context, flags);
}
HRESULT FakeDirectInputDevice::GetProperty(REFGUID property, LPDIPROPHEADER header) {
  return wrapped_->GetProperty(property, header);
}
HRESULT FakeDirectInputDevice::SetProperty(REFGUID property, LPCDIPROPHEADER header) {
  return wrapped_->SetProperty(property, header);
}
HRESULT FakeDirectInputDevice::Acquire() {
  // The result is passed back untouched, so the caller can still tell 0 from S_FALSE, which means
  // the device was already acquired.
  return wrapped_->Acquire();
}
HRESULT FakeDirectInputDevice::Unacquire() {
  return wrapped_->Unacquire();
}
HRESULT FakeDirectInputDevice::GetDeviceData(DWORD object_size, LPDIDEVICEOBJECTDATA data, LPDWORD in_out,
                                             DWORD flags) {
  // Buffered reads do not run the callback; only GetDeviceState does.
  return wrapped_->GetDeviceData(object_size, data, in_out, flags);
}
HRESULT FakeDirectInputDevice::SetDataFormat(LPCDIDATAFORMAT format) {
  // Forwarded unchanged, yet GetDeviceState depends on it: a format with another record size would
  // make the fixed 20-byte read fail.
  return wrapped_->SetDataFormat(format);
}
HRESULT FakeDirectInputDevice::SetEventNotification(HANDLE event) {
  return wrapped_->SetEventNotification(event);
}
HRESULT FakeDirectInputDevice::SetCooperativeLevel(HWND window, DWORD flags) {
  return wrapped_->SetCooperativeLevel(window, flags);
}
HRESULT FakeDirectInputDevice::GetObjectInfo(LPDIDEVICEOBJECTINSTANCEA info, DWORD object, DWORD how) {
  return wrapped_->GetObjectInfo(info, object, how);
}
HRESULT FakeDirectInputDevice::GetDeviceInfo(LPDIDEVICEINSTANCEA info) {
  return wrapped_->GetDeviceInfo(info);
}
HRESULT FakeDirectInputDevice::RunControlPanel(HWND owner, DWORD flags) {
  return wrapped_->RunControlPanel(owner, flags);
}
HRESULT FakeDirectInputDevice::Initialize(HINSTANCE instance, DWORD version, REFGUID device) {
  return wrapped_->Initialize(instance, version, device);
}
HRESULT FakeDirectInputDevice::CreateEffect(REFGUID effect, LPCDIEFFECT parameters, LPDIRECTINPUTEFFECT* out,
                                            LPUNKNOWN outer) {
  // The effect object reaches the caller unwrapped, so its reference count is separate from this
  // wrapper's.
  return wrapped_->CreateEffect(effect, parameters, out, outer);
}
HRESULT FakeDirectInputDevice::EnumEffects(LPDIENUMEFFECTSCALLBACKA callback, LPVOID context, DWORD type) {
  return wrapped_->EnumEffects(callback, context, type);
}
HRESULT FakeDirectInputDevice::GetEffectInfo(LPDIEFFECTINFOA info, REFGUID effect) {
  return wrapped_->GetEffectInfo(info, effect);
}
HRESULT FakeDirectInputDevice::GetForceFeedbackState(LPDWORD state) {
  return wrapped_->GetForceFeedbackState(state);
}
HRESULT FakeDirectInputDevice::SendForceFeedbackCommand(DWORD flags) {
  return wrapped_->SendForceFeedbackCommand(flags);
}
HRESULT FakeDirectInputDevice::EnumCreatedEffectObjects(LPDIENUMCREATEDEFFECTOBJECTSCALLBACK callback,
                                                        LPVOID context, DWORD flags) {
  return wrapped_->EnumCreatedEffectObjects(callback, context, flags);
}
HRESULT FakeDirectInputDevice::Escape(LPDIEFFESCAPE escape) {
  return wrapped_->Escape(escape);
}
HRESULT FakeDirectInputDevice::Poll() {
  // Does not run the callback despite the name. A caller that uses Poll and then GetDeviceState
  // would otherwise trigger the frame's work twice.
  return wrapped_->Poll();
}
HRESULT FakeDirectInputDevice::SendDeviceData(DWORD object_size, LPCDIDEVICEOBJECTDATA data, LPDWORD in_out,
                                              DWORD flags) {
  return wrapped_->SendDeviceData(object_size, data, in_out, flags);
}
HRESULT FakeDirectInputDevice::EnumEffectsInFile(LPCSTR file, LPDIENUMEFFECTSINFILECALLBACK callback,
                                                 LPVOID context, DWORD flags) {
  return wrapped_->EnumEffectsInFile(file, callback, context, flags);
}
HRESULT FakeDirectInputDevice::WriteEffectToFile(LPCSTR file, DWORD count, LPDIFILEEFFECT effects,
                                                 DWORD flags) {
  return wrapped_->WriteEffectToFile(file, count, effects, flags);
}
HRESULT FakeDirectInputDevice::BuildActionMap(LPDIACTIONFORMATA format, LPCSTR user, DWORD flags) {
  return wrapped_->BuildActionMap(format, user, flags);
}
HRESULT FakeDirectInputDevice::SetActionMap(LPDIACTIONFORMATA format, LPCSTR user, DWORD flags) {
  return wrapped_->SetActionMap(format, user, flags);
}
HRESULT FakeDirectInputDevice::GetImageInfo(LPDIDEVICEIMAGEINFOHEADERA header) {
  return wrapped_->GetImageInfo(header);
}
