// FakeDirectInput and FakeDirectInputDevice against recording doubles (every forwarded slot, called
// through the raw slot number, reaches the same slot with the same arguments; own reference counts;
// the mouse poll; allocation failure) and against Wine's real dinput8.
#include "patch/direct_input_wrappers.h"

#include <gtest/gtest.h>

#include <vector>

#include "failing_allocation.h"

namespace {

// Every argument of a slot as the 32-bit word it is on the stack.
template <typename T>
std::uint32_t word(T* pointer) {
  // The 32-bit return type keeps the whole address only where pointers are 32 bits wide, which
  // call_slot's one word per argument relies on too.
  return reinterpret_cast<std::uintptr_t>(pointer);
}
std::uint32_t word(DWORD value) {
  return value;
}
// A GUID parameter is a reference, so its stack word is the address of the caller's GUID.
// Comparing words therefore also shows that no copy was passed on.
std::uint32_t word(const GUID& id) {
  return reinterpret_cast<std::uintptr_t>(&id);
}

// One recorded call. The words are in parameter order, without the object pointer itself.
struct Call {
  int slot;
  std::vector<std::uint32_t> words;
};

// The result a double gives for a slot: distinct per slot, and non-zero, so that it is never
// mistaken for success by the wrapper code that tests results.
HRESULT result_of(int slot) {
  // Slot 9 gives 0x0A000009. The sign bit is clear, so SUCCEEDED holds for it, while a comparison
  // with DI_OK does not.
  return static_cast<HRESULT>(0x0A000000 + slot);
}

// Records each call with its slot number in the published order; counts AddRef and Release.
class Recorder {
 public:
  std::vector<Call> calls;
  // The two counts stay out of calls, so a test can ask for exactly one forwarded call and check
  // the reference counts on their own.
  int add_refs = 0;
  int releases = 0;

 protected:
  template <typename... Arguments>
  HRESULT record(int slot, const Arguments&... arguments) {
    // The arguments arrive by reference, so a GUID is still the caller's object when word takes
    // its address. Braces evaluate the words from left to right.
    calls.push_back({slot, {word(arguments)...}});
    return result_of(slot);
  }
};

// The interface fixes which slot an override occupies; the number given to record is written by
// hand. A call through raw slot n that records n shows that both agree. Tests keep these objects
// on the stack, so Release only counts and never deletes.
class RecordingDevice final : public IDirectInputDevice8A, public Recorder {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID a, void** b) override { return record(0, a, b); }
  // The first AddRef returns 101 and the first Release 201, far from the 2, 1 and 0 expected of a
  // wrapper, so a forwarded count would show up in the result.
  ULONG STDMETHODCALLTYPE AddRef() override { return 100 + ++add_refs; }
  ULONG STDMETHODCALLTYPE Release() override { return 200 + ++releases; }
  HRESULT STDMETHODCALLTYPE GetCapabilities(LPDIDEVCAPS a) override { return record(3, a); }
  HRESULT STDMETHODCALLTYPE EnumObjects(LPDIENUMDEVICEOBJECTSCALLBACKA a, LPVOID b, DWORD c) override {
    return record(4, a, b, c);
  }
  HRESULT STDMETHODCALLTYPE GetProperty(REFGUID a, LPDIPROPHEADER b) override { return record(5, a, b); }
  HRESULT STDMETHODCALLTYPE SetProperty(REFGUID a, LPCDIPROPHEADER b) override { return record(6, a, b); }
  HRESULT STDMETHODCALLTYPE Acquire() override { return record(7); }
  HRESULT STDMETHODCALLTYPE Unacquire() override { return record(8); }
  HRESULT STDMETHODCALLTYPE GetDeviceState(DWORD a, LPVOID b) override { return record(9, a, b); }
  HRESULT STDMETHODCALLTYPE GetDeviceData(DWORD a, LPDIDEVICEOBJECTDATA b, LPDWORD c, DWORD d) override {
    return record(10, a, b, c, d);
  }
  HRESULT STDMETHODCALLTYPE SetDataFormat(LPCDIDATAFORMAT a) override { return record(11, a); }
  HRESULT STDMETHODCALLTYPE SetEventNotification(HANDLE a) override { return record(12, a); }
  HRESULT STDMETHODCALLTYPE SetCooperativeLevel(HWND a, DWORD b) override { return record(13, a, b); }
  HRESULT STDMETHODCALLTYPE GetObjectInfo(LPDIDEVICEOBJECTINSTANCEA a, DWORD b, DWORD c) override {
    return record(14, a, b, c);
  }
  HRESULT STDMETHODCALLTYPE GetDeviceInfo(LPDIDEVICEINSTANCEA a) override { return record(15, a); }
  HRESULT STDMETHODCALLTYPE RunControlPanel(HWND a, DWORD b) override { return record(16, a, b); }
  HRESULT STDMETHODCALLTYPE Initialize(HINSTANCE a, DWORD b, REFGUID c) override {
    return record(17, a, b, c);
  }
  HRESULT STDMETHODCALLTYPE CreateEffect(REFGUID a, LPCDIEFFECT b, LPDIRECTINPUTEFFECT* c,
                                         LPUNKNOWN d) override {
    return record(18, a, b, c, d);
  }
  HRESULT STDMETHODCALLTYPE EnumEffects(LPDIENUMEFFECTSCALLBACKA a, LPVOID b, DWORD c) override {
    return record(19, a, b, c);
  }
  HRESULT STDMETHODCALLTYPE GetEffectInfo(LPDIEFFECTINFOA a, REFGUID b) override { return record(20, a, b); }
  HRESULT STDMETHODCALLTYPE GetForceFeedbackState(LPDWORD a) override { return record(21, a); }
  HRESULT STDMETHODCALLTYPE SendForceFeedbackCommand(DWORD a) override { return record(22, a); }
  HRESULT STDMETHODCALLTYPE EnumCreatedEffectObjects(LPDIENUMCREATEDEFFECTOBJECTSCALLBACK a, LPVOID b,
                                                     DWORD c) override {
    return record(23, a, b, c);
  }
  HRESULT STDMETHODCALLTYPE Escape(LPDIEFFESCAPE a) override { return record(24, a); }
  HRESULT STDMETHODCALLTYPE Poll() override { return record(25); }
  HRESULT STDMETHODCALLTYPE SendDeviceData(DWORD a, LPCDIDEVICEOBJECTDATA b, LPDWORD c, DWORD d) override {
    return record(26, a, b, c, d);
  }
  HRESULT STDMETHODCALLTYPE EnumEffectsInFile(LPCSTR a, LPDIENUMEFFECTSINFILECALLBACK b, LPVOID c,
                                              DWORD d) override {
    return record(27, a, b, c, d);
  }
  HRESULT STDMETHODCALLTYPE WriteEffectToFile(LPCSTR a, DWORD b, LPDIFILEEFFECT c, DWORD d) override {
    return record(28, a, b, c, d);
  }
  HRESULT STDMETHODCALLTYPE BuildActionMap(LPDIACTIONFORMATA a, LPCSTR b, DWORD c) override {
    return record(29, a, b, c);
  }
  HRESULT STDMETHODCALLTYPE SetActionMap(LPDIACTIONFORMATA a, LPCSTR b, DWORD c) override {
    return record(30, a, b, c);
  }
  HRESULT STDMETHODCALLTYPE GetImageInfo(LPDIDEVICEIMAGEINFOHEADERA a) override { return record(31, a); }
};

class RecordingDirectInput final : public IDirectInput8A, public Recorder {
 public:
  // CreateDevice hands this device out, with create_device_result, when the result is a success.
  IDirectInputDevice8A* device_to_hand_out = nullptr;
  // By default a success code other than DI_OK, and the same value record gives for slot 3, so
  // CreateDevice fits the common forwarding check without any setup.
  HRESULT create_device_result = result_of(3);

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID a, void** b) override { return record(0, a, b); }
  ULONG STDMETHODCALLTYPE AddRef() override { return 100 + ++add_refs; }
  ULONG STDMETHODCALLTYPE Release() override { return 200 + ++releases; }
  HRESULT STDMETHODCALLTYPE CreateDevice(REFGUID a, LPDIRECTINPUTDEVICE8A* b, LPUNKNOWN c) override {
    // The value record returns is dropped, because here the test chooses the result.
    record(3, a, b, c);
    // The slot table passes a made-up word as b, and writing through it would crash. With no
    // device set, b is left untouched, as it is for a failure code.
    if (device_to_hand_out && SUCCEEDED(create_device_result)) *b = device_to_hand_out;
    return create_device_result;
  }
  HRESULT STDMETHODCALLTYPE EnumDevices(DWORD a, LPDIENUMDEVICESCALLBACKA b, LPVOID c, DWORD d) override {
    return record(4, a, b, c, d);
  }
  HRESULT STDMETHODCALLTYPE GetDeviceStatus(REFGUID a) override { return record(5, a); }
  HRESULT STDMETHODCALLTYPE RunControlPanel(HWND a, DWORD b) override { return record(6, a, b); }
  HRESULT STDMETHODCALLTYPE Initialize(HINSTANCE a, DWORD b) override { return record(7, a, b); }
  HRESULT STDMETHODCALLTYPE FindDevice(REFGUID a, LPCSTR b, LPGUID c) override { return record(8, a, b, c); }
  HRESULT STDMETHODCALLTYPE EnumDevicesBySemantics(LPCSTR a, LPDIACTIONFORMATA b,
                                                   LPDIENUMDEVICESBYSEMANTICSCBA c, LPVOID d,
                                                   DWORD e) override {
    return record(9, a, b, c, d, e);
  }
  HRESULT STDMETHODCALLTYPE ConfigureDevices(LPDICONFIGUREDEVICESCALLBACK a, LPDICONFIGUREDEVICESPARAMSA b,
                                             DWORD c, LPVOID d) override {
    return record(10, a, b, c, d);
  }
};

// Calls slot number slot of a COM object by its raw vtable, each argument one stack word.
HRESULT call_slot(void* object, int slot, const std::vector<std::uint32_t>& w) {
  using W = std::uint32_t;
  // The first word of a COM object points to its table of function pointers, and the slot number
  // indexes that table.
  void* entry = (*static_cast<void***>(object))[slot];
  // Under WINAPI on 32-bit x86 the called function removes its own arguments from the stack, so
  // the function type must have exactly as many words as the slot takes. A wrong count would leave
  // the stack pointer off after the call.
  switch (w.size()) {
    case 0:
      return reinterpret_cast<HRESULT(WINAPI*)(void*)>(entry)(object);
    case 1:
      return reinterpret_cast<HRESULT(WINAPI*)(void*, W)>(entry)(object, w[0]);
    case 2:
      return reinterpret_cast<HRESULT(WINAPI*)(void*, W, W)>(entry)(object, w[0], w[1]);
    case 3:
      return reinterpret_cast<HRESULT(WINAPI*)(void*, W, W, W)>(entry)(object, w[0], w[1], w[2]);
    case 4:
      return reinterpret_cast<HRESULT(WINAPI*)(void*, W, W, W, W)>(entry)(object, w[0], w[1], w[2], w[3]);
    case 5:
      return reinterpret_cast<HRESULT(WINAPI*)(void*, W, W, W, W, W)>(entry)(object, w[0], w[1], w[2], w[3],
                                                                             w[4]);
  }
  // Reached with more than five words. The failure is not fatal, so a value must still be
  // returned; E_FAIL equals no result_of value.
  ADD_FAILURE() << "no slot takes " << w.size() << " arguments";
  return E_FAIL;
}

// Objects of the same class give the same address, which lets the tests against Wine recognise a
// wrapper without calling it.
const void* vtable_of(const void* object) {
  return *static_cast<const void* const*>(object);
}

// The poll callback given to the wrappers: counts, and notes how many calls the watched device had
// seen at that moment, which tells whether the callback ran before the real poll.
int polls = 0;
std::size_t device_calls_at_poll = 0;
// Points at a test's local double and is null when no device is watched.
const RecordingDevice* watched_device = nullptr;

// A plain function without captures, so what it notes has to live in globals.
void count_poll() {
  ++polls;
  if (watched_device) device_calls_at_poll = watched_device->calls.size();
}

class WrapperTest : public testing::Test {
 protected:
  // The globals outlive a single test. Without this reset the counts would carry over, and
  // watched_device could point at a double from a finished test.
  void SetUp() override {
    polls = 0;
    device_calls_at_poll = 0;
    watched_device = nullptr;
  }
};

// A forwarded slot in the published order: its number and how many arguments it takes. The
// arguments passed are distinct words that no wrapper may look at; a slot that reads its first
// argument gets the address of a real GUID instead.
struct ForwardedSlot {
  const char* name;
  int slot;
  int arguments;
  // Null keeps the made-up word for the first argument. When it is set, the slot must take at
  // least one argument, because words[0] is overwritten.
  const GUID* first = nullptr;
};

std::vector<std::uint32_t> arguments_for(const ForwardedSlot& s) {
  std::vector<std::uint32_t> words;
  // Slot 10 with four arguments gets 0x51000A00 to 0x51000A03, so both a swapped argument and one
  // meant for another slot change the recorded words.
  for (int k = 0; k < s.arguments; ++k) words.push_back(0x51000000 + 0x100 * s.slot + k);
  if (s.first) words[0] = word(*s.first);
  return words;
}

// Expects a wrapper that has not been called yet, since exactly one call may have been recorded.
// The words are mostly not valid pointers, so a wrapper that dereferenced one would crash here.
void expect_forwarded(void* wrapper, const Recorder& wrapped, const ForwardedSlot& s) {
  const std::vector<std::uint32_t> words = arguments_for(s);
  EXPECT_EQ(call_slot(wrapper, s.slot, words), result_of(s.slot));
  // Stops before calls[0] is read from an empty vector. It leaves only this helper, so the calling
  // test still releases its wrapper.
  ASSERT_EQ(wrapped.calls.size(), 1u);
  EXPECT_EQ(wrapped.calls[0].slot, s.slot);
  EXPECT_EQ(wrapped.calls[0].words, words);
  // Covers construction as well as the call: the wrapper takes over the reference it is given and
  // adds none.
  EXPECT_EQ(wrapped.add_refs + wrapped.releases, 0);
}

// Slots 1 and 2 are left out because the wrapper counts references itself. CreateDevice is called
// with the keyboard id, since a mouse id takes the wrapping path that CreatedDevice tests.
const ForwardedSlot direct_input_slots[] = {
    {"QueryInterface", 0, 2},    {"CreateDeviceOfAKeyboard", 3, 3, &GUID_SysKeyboard},
    {"EnumDevices", 4, 4},       {"GetDeviceStatus", 5, 1},
    {"RunControlPanel", 6, 2},   {"Initialize", 7, 2},
    {"FindDevice", 8, 3},        {"EnumDevicesBySemantics", 9, 5},
    {"ConfigureDevices", 10, 4},
};

// Slots 1 and 2 are absent because the wrapper answers them itself, and slot 9 because
// GetDeviceState changes the size; MousePoll covers that one.
const ForwardedSlot device_slots[] = {
    {"QueryInterface", 0, 2},
    {"GetCapabilities", 3, 1},
    {"EnumObjects", 4, 3},
    {"GetProperty", 5, 2},
    {"SetProperty", 6, 2},
    {"Acquire", 7, 0},
    {"Unacquire", 8, 0},
    {"GetDeviceData", 10, 4},
    {"SetDataFormat", 11, 1},
    {"SetEventNotification", 12, 1},
    {"SetCooperativeLevel", 13, 2},
    {"GetObjectInfo", 14, 3},
    {"GetDeviceInfo", 15, 1},
    {"RunControlPanel", 16, 2},
    {"Initialize", 17, 3},
    {"CreateEffect", 18, 4},
    {"EnumEffects", 19, 3},
    {"GetEffectInfo", 20, 2},
    {"GetForceFeedbackState", 21, 1},
    {"SendForceFeedbackCommand", 22, 1},
    {"EnumCreatedEffectObjects", 23, 3},
    {"Escape", 24, 1},
    {"Poll", 25, 0},
    {"SendDeviceData", 26, 4},
    {"EnumEffectsInFile", 27, 4},
    {"WriteEffectToFile", 28, 4},
    {"BuildActionMap", 29, 3},
    {"SetActionMap", 30, 3},
    {"GetImageInfo", 31, 1},
};

// Taking the table by reference lets one function serve arrays of different row types and lengths,
// as long as a row has a name. GoogleTest needs these names to be unique within a suite and free
// of spaces and punctuation.
template <const auto& table>
std::string row_name(const testing::TestParamInfo<int>& info) {
  return table[info.param].name;
}

// The parameter is a row index into the table, not the row itself, and row_name turns the same
// index into the test's name.
class DirectInputSlot : public WrapperTest, public testing::WithParamInterface<int> {};
class DeviceSlot : public WrapperTest, public testing::WithParamInterface<int> {};

TEST_P(DirectInputSlot, ReachesTheSameSlotOfTheWrappedWithTheSameArgumentsAndResult) {
  RecordingDirectInput wrapped;
  auto* wrapper = new FakeDirectInput(&wrapped, count_poll);
  expect_forwarded(wrapper, wrapped, direct_input_slots[GetParam()]);
  // Gives back the reference the wrapper was born with. It must come after the check, because this
  // last Release reaches the double and would spoil the expected count of 0.
  wrapper->Release();
}

TEST_P(DeviceSlot, ReachesTheSameSlotOfTheWrappedWithTheSameArgumentsAndResult) {
  RecordingDevice wrapped;
  auto* wrapper = new FakeDirectInputDevice(&wrapped, count_poll);
  expect_forwarded(wrapper, wrapped, device_slots[GetParam()]);
  // None of the forwarded slots may run the callback, not even slot 25, Poll. Only GetDeviceState
  // does.
  EXPECT_EQ(polls, 0);
  wrapper->Release();
}

// Range leaves out its upper bound, so the nine rows give the indices 0 to 8, and a row added to
// the table is picked up without a change here.
INSTANTIATE_TEST_SUITE_P(Forwarded, DirectInputSlot,
                         testing::Range(0, static_cast<int>(std::size(direct_input_slots))),
                         row_name<direct_input_slots>);
INSTANTIATE_TEST_SUITE_P(Forwarded, DeviceSlot, testing::Range(0, static_cast<int>(std::size(device_slots))),
                         row_name<device_slots>);

// AddRef and Release count on the wrapper alone; only the last Release reaches the wrapped, once.
void expect_own_reference_count(IUnknown* wrapper, const Recorder& wrapped) {
  // A new wrapper already holds one reference, so the first AddRef gives 2. An answer taken from
  // the double would be 101.
  EXPECT_EQ(wrapper->AddRef(), 2u);
  EXPECT_EQ(wrapper->Release(), 1u);
  EXPECT_EQ(wrapped.releases, 0);
  EXPECT_EQ(wrapper->Release(), 0u);
  EXPECT_EQ(wrapped.releases, 1);
  EXPECT_EQ(wrapped.add_refs, 0);
}

TEST_F(WrapperTest, DirectInputReleaseFromTwoReturnsOneAndTheLastReleasesTheWrappedOnce) {
  RecordingDirectInput wrapped;
  expect_own_reference_count(new FakeDirectInput(&wrapped, count_poll), wrapped);
}

TEST_F(WrapperTest, DeviceReleaseFromTwoReturnsOneAndTheLastReleasesTheWrappedOnce) {
  RecordingDevice wrapped;
  expect_own_reference_count(new FakeDirectInputDevice(&wrapped, count_poll), wrapped);
}

// GetDeviceState asks the wrapped device for DIMOUSESTATE2 whatever size the caller gives.
const DWORD caller_sizes[] = {0, 16, 20, 272, 0xFFFFFFFF};

// The parameter indexes caller_sizes, which holds sizes below, equal to and above 20, along with
// both ends of the DWORD range.
class MousePoll : public WrapperTest, public testing::WithParamInterface<int> {};

TEST_P(MousePoll, RunsTheCallbackFirstThenForwardsWithSize20) {
  RecordingDevice wrapped;
  // Set before the call, so that count_poll can read how many calls the device has seen at that
  // moment.
  watched_device = &wrapped;
  auto* wrapper = new FakeDirectInputDevice(&wrapped, count_poll);
  DIMOUSESTATE2 state;

  // Sizes larger than state are harmless here, because the double records the pointer and writes
  // nothing through it.
  const HRESULT result = wrapper->GetDeviceState(caller_sizes[GetParam()], &state);

  EXPECT_EQ(result, result_of(9));
  EXPECT_EQ(polls, 1);
  // 0 is also the value SetUp leaves behind, so this proves the order only together with the check
  // that the callback ran once.
  EXPECT_EQ(device_calls_at_poll, 0u);
  ASSERT_EQ(wrapped.calls.size(), 1u);
  EXPECT_EQ(wrapped.calls[0].slot, 9);
  // The size is replaced by 20, the size of DIMOUSESTATE2, while the buffer pointer is the
  // caller's own.
  EXPECT_EQ(wrapped.calls[0].words, (std::vector<std::uint32_t>{20, word(&state)}));
  wrapper->Release();
}

INSTANTIATE_TEST_SUITE_P(CallerSizes, MousePoll,
                         testing::Range(0, static_cast<int>(std::size(caller_sizes))));

// CreateDevice compares the GUID's 16 bytes, not its address.
GUID with_byte(GUID id, int index, std::uint8_t value) {
  // The GUID comes in by value, so the library's constant stays unchanged. The index must be 0 to
  // 15.
  reinterpret_cast<std::uint8_t*>(&id)[index] = value;
  return id;
}
// The same bytes at another address: it must still count as the mouse, which a comparison of
// addresses would miss.
const GUID mouse_copy = GUID_SysMouse;
// This id and the next differ from the mouse id at the two ends of the 16 bytes, so a comparison
// that skips either end would wrap a device it should not.
const GUID mouse_first_byte_changed = with_byte(GUID_SysMouse, 0, 0x61);
const GUID mouse_last_byte_changed = with_byte(GUID_SysMouse, 15, 0x01);

struct DeviceCase {
  const char* name;
  const GUID* id;
  // Whether the device is expected back inside a wrapper; otherwise the caller must get the very
  // pointer the real object handed out.
  bool wrapped;
};
const DeviceCase device_cases[] = {
    {"SystemMouse", &GUID_SysMouse, true},
    {"CopyOfTheSystemMouseId", &mouse_copy, true},
    {"Keyboard", &GUID_SysKeyboard, false},
    {"Joystick", &GUID_Joystick, false},
    {"MouseIdWithFirstByteChanged", &mouse_first_byte_changed, false},
    {"MouseIdWithLastByteChanged", &mouse_last_byte_changed, false},
};

class CreatedDevice : public WrapperTest, public testing::WithParamInterface<int> {};

TEST_P(CreatedDevice, OnlyTheSystemMouseComesBackWrappedAroundTheRealDevice) {
  const DeviceCase& c = device_cases[GetParam()];
  RecordingDirectInput direct_input;
  RecordingDevice device;
  direct_input.device_to_hand_out = &device;
  direct_input.create_device_result = DI_OK;
  auto* wrapper = new FakeDirectInput(&direct_input, count_poll);
  // Never dereferenced. It is only a recognisable value to find again among the recorded words.
  auto* const outer = reinterpret_cast<IUnknown*>(0x0BADF00D);
  IDirectInputDevice8A* created = nullptr;

  ASSERT_EQ(wrapper->CreateDevice(*c.id, &created, outer), DI_OK);

  ASSERT_EQ(direct_input.calls.size(), 1u);
  // Words 0 and 2 must be the caller's own. Word 1, the out pointer, is not checked, which leaves
  // the wrapper free to receive the device in a variable of its own.
  EXPECT_EQ(direct_input.calls[0].words[0], word(*c.id));
  EXPECT_EQ(direct_input.calls[0].words[2], word(outer));
  ASSERT_NE(created, nullptr);
  if (!c.wrapped) {
    EXPECT_EQ(created, &device);
  } else {
    EXPECT_NE(created, &device);
    // The wrapped mouse polls through the callback the DirectInput wrapper was given.
    DIMOUSESTATE2 state;
    EXPECT_EQ(created->GetDeviceState(sizeof state, &state), result_of(9));
    EXPECT_EQ(polls, 1);
    ASSERT_EQ(device.calls.size(), 1u);
    EXPECT_EQ(device.calls[0].slot, 9);
    // The wrapper around the mouse has a single reference, so this Release is its last and passes
    // one on to the device.
    EXPECT_EQ(created->Release(), 0u);
    EXPECT_EQ(device.releases, 1);
  }
  wrapper->Release();
}

INSTANTIATE_TEST_SUITE_P(Devices, CreatedDevice, testing::Range(0, static_cast<int>(std::size(device_cases))),
                         row_name<device_cases>);

// A marker that is never dereferenced. Finding it again after a call shows that the out pointer
// was not written.
auto* const untouched_device = reinterpret_cast<IDirectInputDevice8A*>(0x5E5E5E5E);

TEST_F(WrapperTest, AMouseCreationErrorIsReturnedUnchangedAndNothingIsWrapped) {
  RecordingDirectInput direct_input;
  RecordingDevice device;
  direct_input.device_to_hand_out = &device;
  // With a failure code the double leaves its out pointer alone, so there is no device to wrap or
  // release.
  direct_input.create_device_result = DIERR_DEVICENOTREG;
  auto* wrapper = new FakeDirectInput(&direct_input, count_poll);
  IDirectInputDevice8A* created = untouched_device;

  EXPECT_EQ(wrapper->CreateDevice(GUID_SysMouse, &created, nullptr), DIERR_DEVICENOTREG);

  EXPECT_EQ(created, untouched_device);
  EXPECT_EQ(device.releases + device.add_refs, 0);
  wrapper->Release();
}

TEST_F(WrapperTest, AMouseWrapperThatCannotBeAllocatedReleasesTheMouseAndReportsOutOfMemory) {
  RecordingDirectInput direct_input;
  RecordingDevice device;
  direct_input.device_to_hand_out = &device;
  direct_input.create_device_result = DI_OK;
  // Has to be created before allocations start to fail, since only the wrapper for the mouse is
  // meant to be refused.
  auto* wrapper = new FakeDirectInput(&direct_input, count_poll);
  IDirectInputDevice8A* created = untouched_device;

  HRESULT result;
  {
    // The inner scope limits the failures to this one call and ends them before the expectations
    // run.
    failing_allocation::EveryNothrowNewFails failing;
    result = wrapper->CreateDevice(GUID_SysMouse, &created, nullptr);
  }

  EXPECT_EQ(result, E_OUTOFMEMORY);
  EXPECT_EQ(created, untouched_device);
  // The real device was created with a reference that nobody would hold once the wrapper is
  // refused, so it must be given back exactly once.
  EXPECT_EQ(device.releases, 1);
  wrapper->Release();
}

// A stand-in for the real DirectInput8Create: records its arguments, hands out a given object.
struct CreateCall {
  HINSTANCE instance;
  DWORD version;
  const GUID* id;
  // Kept only for comparison. It may point at a local variable of the wrapping function that is
  // gone once the call returns.
  LPVOID* out;
  LPUNKNOWN outer;
};
std::vector<CreateCall> create_calls;
HRESULT create_result = DI_OK;
IDirectInput8A* create_hands_out = nullptr;

HRESULT WINAPI stand_in_create(HINSTANCE instance, DWORD version, REFIID id, LPVOID* out, LPUNKNOWN outer) {
  create_calls.push_back({instance, version, &id, out, outer});
  // Written whatever create_result says, even for an error. This lets the error tests show that
  // the wrapping function neither passes such an object on nor releases it.
  if (create_hands_out) *out = create_hands_out;
  return create_result;
}

class FakeCreate : public WrapperTest {
 protected:
  void SetUp() override {
    // The base version has to be called explicitly, or the poll counters would keep the values of
    // the previous test.
    WrapperTest::SetUp();
    create_calls.clear();
    create_result = DI_OK;
    // Points into this fixture object, which GoogleTest builds anew for each test, so the address
    // has to be set again each time.
    create_hands_out = &direct_input;
  }
  RecordingDirectInput direct_input;
  HINSTANCE const instance = reinterpret_cast<HINSTANCE>(0x00400000);
  IUnknown* const outer = reinterpret_cast<IUnknown*>(0x0BADF00D);
  void* const untouched = reinterpret_cast<void*>(0x5E5E5E5E);
};

TEST_F(FakeCreate, PassesEveryArgumentButOutAndHandsOutAWrapperAroundTheResult) {
  void* out = untouched;

  ASSERT_EQ(create_fake_direct_input(stand_in_create, count_poll, instance, 0x0800, IID_IDirectInput8A, &out,
                                     outer),
            DI_OK);

  ASSERT_EQ(create_calls.size(), 1u);
  EXPECT_EQ(create_calls[0].instance, instance);
  EXPECT_EQ(create_calls[0].version, 0x0800u);
  EXPECT_EQ(create_calls[0].id, &IID_IDirectInput8A);
  // The real function must write to a variable other than the caller's, so that the caller's
  // pointer can stay untouched on an error.
  EXPECT_NE(create_calls[0].out, &out);
  EXPECT_EQ(create_calls[0].outer, outer);
  ASSERT_NE(out, untouched);
  ASSERT_NE(out, &direct_input);
  auto* wrapper = static_cast<IDirectInput8A*>(out);
  // The result of slot 5 can only come from the double, so the object handed out really forwards
  // to it.
  EXPECT_EQ(wrapper->GetDeviceStatus(GUID_SysMouse), result_of(5));
  EXPECT_EQ(direct_input.calls.size(), 1u);
  // The mouse it creates polls through the callback given here.
  RecordingDevice device;
  direct_input.device_to_hand_out = &device;
  direct_input.create_device_result = DI_OK;
  IDirectInputDevice8A* mouse = nullptr;
  ASSERT_EQ(wrapper->CreateDevice(GUID_SysMouse, &mouse, nullptr), DI_OK);
  DIMOUSESTATE2 state;
  mouse->GetDeviceState(sizeof state, &state);
  EXPECT_EQ(polls, 1);
  mouse->Release();
  EXPECT_EQ(wrapper->Release(), 0u);
  EXPECT_EQ(direct_input.releases, 1);
}

// Any non-zero result, a success code such as S_FALSE too, comes back unchanged with out unwritten.
const HRESULT create_errors[] = {DIERR_OLDDIRECTINPUTVERSION, DIERR_BETADIRECTINPUTVERSION, E_INVALIDARG,
                                 E_NOINTERFACE, S_FALSE};

class FakeCreateError : public FakeCreate, public testing::WithParamInterface<int> {};

TEST_P(FakeCreateError, IsReturnedUnchangedAndOutIsNotWritten) {
  // S_FALSE passes SUCCEEDED, so its row would catch a wrapping function that used that macro
  // instead of comparing with DI_OK.
  create_result = create_errors[GetParam()];
  void* out = untouched;

  EXPECT_EQ(create_fake_direct_input(stand_in_create, count_poll, instance, 0x0800, IID_IDirectInput8A, &out,
                                     outer),
            create_errors[GetParam()]);

  EXPECT_EQ(out, untouched);
  EXPECT_EQ(direct_input.releases + direct_input.add_refs, 0);
}

INSTANTIATE_TEST_SUITE_P(Results, FakeCreateError,
                         testing::Range(0, static_cast<int>(std::size(create_errors))));

TEST_F(FakeCreate, AWrapperThatCannotBeAllocatedReleasesTheResultAndReportsOutOfMemory) {
  void* out = untouched;
  HRESULT result;
  {
    failing_allocation::EveryNothrowNewFails failing;
    result = create_fake_direct_input(stand_in_create, count_poll, instance, 0x0800, IID_IDirectInput8A, &out,
                                      outer);
  }

  EXPECT_EQ(result, E_OUTOFMEMORY);
  EXPECT_EQ(out, untouched);
  // Without this Release the object just created would leak, as the caller never receives it.
  EXPECT_EQ(direct_input.releases, 1);
}

// Wine's own dinput8, reached the way the game reaches it.
class RealDirectInput : public WrapperTest {
 protected:
  void SetUp() override {
    WrapperTest::SetUp();
    library = LoadLibraryA("dinput8.dll");
    // A fatal failure in SetUp skips the test body but not TearDown, which is why TearDown checks
    // library for null.
    ASSERT_NE(library, nullptr);
    real_create = reinterpret_cast<DirectInput8CreateFn>(GetProcAddress(library, "DirectInput8Create"));
    ASSERT_NE(real_create, nullptr);
    // Vtables of the two wrapper classes, to tell a wrapper from Wine's own object.
    RecordingDirectInput direct_input;
    RecordingDevice device;
    auto* fake = new FakeDirectInput(&direct_input, count_poll);
    auto* fake_device = new FakeDirectInputDevice(&device, count_poll);
    // The table belongs to the class, not the object, so its address can still be compared after
    // both wrappers are released.
    fake_vtable = vtable_of(fake);
    fake_device_vtable = vtable_of(fake_device);
    // Both wrappers must go before SetUp ends, because the doubles they release are locals of this
    // function.
    fake->Release();
    fake_device->Release();
  }
  void TearDown() override {
    // Result ignored on purpose: the library stays loaded or not, the test is over either way.
    if (library) FreeLibrary(library);
  }

  // The caller owns the one reference returned. If creation fails, out keeps its initial null, so
  // callers check for that before they use the result.
  IDirectInput8A* create_wrapped() {
    void* out = nullptr;
    const HRESULT result = create_fake_direct_input(real_create, count_poll, GetModuleHandleA(nullptr),
                                                    DIRECTINPUT_VERSION, IID_IDirectInput8A, &out, nullptr);
    // A fatal ASSERT cannot be used in a function that returns a value, hence the null checks in
    // the tests.
    EXPECT_EQ(result, DI_OK);
    return static_cast<IDirectInput8A*>(out);
  }

  HMODULE library = nullptr;
  DirectInput8CreateFn real_create = nullptr;
  const void* fake_vtable = nullptr;
  const void* fake_device_vtable = nullptr;
};

DWORD device_type(IDirectInputDevice8A* device) {
  DIDEVICEINSTANCEA info{};
  // DirectInput requires the caller to fill in the structure's size before the call and rejects a
  // size it does not know.
  info.dwSize = sizeof info;
  EXPECT_EQ(device->GetDeviceInfo(&info), DI_OK);
  // dwDevType also carries a subtype and flags. The macro keeps only the low byte, the part
  // comparable with the DI8DEVTYPE constants.
  return GET_DIDEVICE_TYPE(info.dwDevType);
}

TEST_F(RealDirectInput, TheSystemMouseComesBackWrappedAndAKeyboardUnwrapped) {
  IDirectInput8A* direct_input = create_wrapped();
  ASSERT_NE(direct_input, nullptr);
  EXPECT_EQ(vtable_of(direct_input), fake_vtable);

  IDirectInputDevice8A* mouse = nullptr;
  ASSERT_EQ(direct_input->CreateDevice(GUID_SysMouse, &mouse, nullptr), DI_OK);
  EXPECT_EQ(vtable_of(mouse), fake_device_vtable);
  EXPECT_EQ(device_type(mouse), static_cast<DWORD>(DI8DEVTYPE_MOUSE));
  // Not acquired: the real device's answer comes through, after the callback.
  DIMOUSESTATE2 state;
  // The cast relies on the mouse being a wrapper, as the table comparison above expects. The
  // pointer is borrowed and is not released here.
  IDirectInputDevice8A* real_mouse = static_cast<FakeDirectInputDevice*>(mouse)->wrapped();
  // Neither call acquires the device, so the order of the two does not matter. The direct call
  // bypasses the wrapper, which is why only one poll is expected next.
  EXPECT_EQ(mouse->GetDeviceState(sizeof state, &state), real_mouse->GetDeviceState(sizeof state, &state));
  EXPECT_EQ(polls, 1);

  IDirectInputDevice8A* keyboard = nullptr;
  ASSERT_EQ(direct_input->CreateDevice(GUID_SysKeyboard, &keyboard, nullptr), DI_OK);
  EXPECT_NE(vtable_of(keyboard), fake_device_vtable);
  EXPECT_EQ(device_type(keyboard), static_cast<DWORD>(DI8DEVTYPE_KEYBOARD));

  keyboard->Release();
  EXPECT_EQ(mouse->Release(), 0u);
  EXPECT_EQ(direct_input->Release(), 0u);
}

TEST_F(RealDirectInput, ACreateDeviceErrorComesBackUnchanged) {
  IDirectInput8A* direct_input = create_wrapped();
  ASSERT_NE(direct_input, nullptr);
  IDirectInput8A* real = static_cast<FakeDirectInput*>(direct_input)->wrapped();
  IDirectInputDevice8A* device = nullptr;
  // An interface id names no device. The expected error is taken from the real object itself, so
  // the test does not depend on which code Wine chooses.
  const HRESULT expected = real->CreateDevice(IID_IDirectInput8A, &device, nullptr);
  // Guards against an empty comparison: if the real call succeeded, the next check would say
  // nothing about errors.
  ASSERT_NE(expected, DI_OK);

  EXPECT_EQ(direct_input->CreateDevice(IID_IDirectInput8A, &device, nullptr), expected);

  direct_input->Release();
}

// Arguments the real DirectInput8Create refuses: too new, too old, no instance, a foreign interface.
struct RefusedCreate {
  const char* name;
  // False passes a null instance; true passes the module handle of the test program.
  bool instance;
  DWORD version;
  const GUID* id;
};
// Each row spoils one argument and keeps the others valid, so a refusal can be traced to that
// argument.
const RefusedCreate refused_creates[] = {
    {"VersionTooNew", true, 0x0900, &IID_IDirectInput8A},
    {"VersionTooOld", true, 0x0700, &IID_IDirectInput8A},
    {"NoInstance", false, 0x0800, &IID_IDirectInput8A},
    {"NotAnInterface", true, 0x0800, &GUID_SysMouse},
};

class RealDirectInputRefusal : public RealDirectInput, public testing::WithParamInterface<int> {};

TEST_P(RealDirectInputRefusal, ComesBackUnchangedWithOutNotWritten) {
  const RefusedCreate& c = refused_creates[GetParam()];
  const HINSTANCE instance = c.instance ? GetModuleHandleA(nullptr) : nullptr;
  // Separate from out, so that whatever the direct call writes cannot disturb the check that out
  // is untouched.
  void* direct = nullptr;
  const HRESULT expected = real_create(instance, c.version, *c.id, &direct, nullptr);
  ASSERT_NE(expected, DI_OK);
  void* const untouched = reinterpret_cast<void*>(0x5E5E5E5E);
  void* out = untouched;

  EXPECT_EQ(create_fake_direct_input(real_create, count_poll, instance, c.version, *c.id, &out, nullptr),
            expected);

  EXPECT_EQ(out, untouched);
}

INSTANTIATE_TEST_SUITE_P(Arguments, RealDirectInputRefusal,
                         testing::Range(0, static_cast<int>(std::size(refused_creates))),
                         row_name<refused_creates>);

}  // namespace
