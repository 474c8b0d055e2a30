// The telephony service's side of the variable-size structures: each query is handed a block of
// exactly the dwTotalSize the input picks (never less than the three size fields), as a caller may,
// and must write nothing past it; what comes back is then read through the same readers as the
// wrappers use.
// Input: u8 query, u32 total size, u8 device, then the device-class text for lineGetID.
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "platform/telephony/tapi.h"
#include "tapi/TapiLine.h"

namespace {

constexpr DWORD kApi = 0x00020002;

struct Service {
    HLINEAPP app = 0;
    DWORD devices = 0;
    HLINE line = 0;
    Service() {
        LINEINITIALIZEEXPARAMS params{};
        params.dwTotalSize = sizeof(params);
        params.dwOptions = LINEINITIALIZEEXOPTION_USEEVENT;
        DWORD version = kApi;
        if (lineInitializeExA(&app, nullptr, nullptr, "fuzz", &devices, &version, &params) != 0) return;
        if (devices > 0) lineOpenA(app, 0, &line, kApi, 0, 0, LINECALLPRIVILEGE_NONE, LINEMEDIAMODE_INTERACTIVEVOICE, nullptr);
    }
};

// Reads every DWORD pair of what the service filled as (size, offset).
void ReadBack(const std::vector<uint64_t>& memory, DWORD fixedBytes) {
    const void* block = memory.data();
    const DWORD* words = static_cast<const DWORD*>(block);
    const DWORD filled = TapiBlockFilled(block);
    const size_t count = std::min<DWORD>(fixedBytes, filled) / sizeof(DWORD);
    std::vector<std::string> names;
    for (size_t k = 3; k + 1 < count; ++k) {
        TapiBlockText(block, words[k], words[k + 1]);
        if (words[k] <= 4095) TapiBlockTextList(block, words[k], words[k + 1], names);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Service service;
    if (!service.app) return 0;
    FuzzReader in(data, size);
    const uint8_t query = in.U8();
    const DWORD total = std::max<DWORD>(12, in.U32() % 8192);
    const DWORD device = in.U8() % (service.devices + 1);
    std::vector<uint8_t> text = in.Rest();
    const std::string deviceClass(text.begin(), text.end());

    // The service writes into exactly total bytes; the readers get an aligned copy of them.
    std::vector<uint8_t> exact(total, 0);
    std::vector<uint64_t> memory((total + 7) / 8, 0);
    std::memcpy(exact.data(), &total, sizeof(total));
    LONG r = 0;
    DWORD fixed = 0;
    switch (query % 7) {
    case 0:
        r = lineGetDevCapsA(service.app, device, kApi, 0, reinterpret_cast<LINEDEVCAPS*>(exact.data()));
        fixed = sizeof(LINEDEVCAPS);
        break;
    case 1:
        r = lineGetAddressCapsA(service.app, device, 0, kApi, 0, reinterpret_cast<LINEADDRESSCAPS*>(exact.data()));
        fixed = sizeof(LINEADDRESSCAPS);
        break;
    case 2:
        r = lineGetLineDevStatusA(service.line, reinterpret_cast<LINEDEVSTATUS*>(exact.data()));
        fixed = sizeof(LINEDEVSTATUS);
        break;
    case 3:
        r = lineGetAddressStatusA(service.line, 0, reinterpret_cast<LINEADDRESSSTATUS*>(exact.data()));
        fixed = sizeof(LINEADDRESSSTATUS);
        break;
    case 4:
        r = lineGetIDA(service.line, 0, 0, LINECALLSELECT_LINE, reinterpret_cast<VARSTRING*>(exact.data()),
                       deviceClass.c_str());
        fixed = sizeof(VARSTRING);
        break;
    case 5:
        r = lineGetTranslateCapsA(service.app, kApi, reinterpret_cast<LINETRANSLATECAPS*>(exact.data()));
        fixed = sizeof(LINETRANSLATECAPS);
        break;
    case 6:
        r = lineGetCountryA(static_cast<DWORD>(text.size() % 4 == 0 ? 0 : text.size()), kApi,
                            reinterpret_cast<LINECOUNTRYLIST*>(exact.data()));
        fixed = sizeof(LINECOUNTRYLIST);
        break;
    }
    DWORD after;
    std::memcpy(&after, exact.data(), sizeof(after));
    if (after != total) __builtin_trap();  // the service never changes the caller's size
    if (r == 0) {
        std::memcpy(memory.data(), exact.data(), total);
        ReadBack(memory, fixed);
    }
    return 0;
}
