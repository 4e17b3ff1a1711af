// The Windows base types, result codes and records that the tool and the audio engines use, as the
// platform defines them, for hosts that are not Windows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#define WINAPI
#define STDMETHODCALLTYPE
// The calling-convention macro is empty here, so method definitions written for Windows compile
// unchanged; STDMETHODIMP_ is for a return type other than HRESULT.
#define STDMETHODIMP HRESULT STDMETHODCALLTYPE
#define STDMETHODIMP_(type) type STDMETHODCALLTYPE

typedef int32_t HRESULT;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef uint32_t DWORD;
typedef DWORD* LPDWORD;
typedef uint32_t UINT32;
typedef unsigned int UINT;
typedef uint64_t UINT64;
typedef int64_t LONGLONG;
typedef uint16_t WORD;
typedef uint8_t BYTE;
typedef int BOOL;
typedef unsigned short VARTYPE;
typedef void* HANDLE;
typedef void* HMODULE;
typedef intptr_t (*FARPROC)();
typedef const wchar_t* LPCWSTR;
typedef wchar_t* LPWSTR;
typedef wchar_t* LPOLESTR;
typedef void* LPVOID;
// Counts 100-nanosecond units, as on Windows: 10,000,000 is one second.
typedef LONGLONG REFERENCE_TIME;

#define TRUE 1
#define FALSE 0

struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
typedef GUID IID;
typedef GUID CLSID;
typedef const GUID& REFGUID;
typedef const IID& REFIID;
typedef const GUID* LPCGUID;

// A byte comparison is exact because the fields (4 + 2 + 2 + 8 bytes) leave no padding in the
// 16-byte record.
inline bool IsEqualGUID(REFGUID a, REFGUID b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
inline bool operator==(REFGUID a, REFGUID b) { return IsEqualGUID(a, b); }
inline bool operator!=(REFGUID a, REFGUID b) { return !IsEqualGUID(a, b); }

// Result codes: negative is failure.
constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
// Each code is written as unsigned hex and cast, so its high bit makes it negative, which is what
// marks failure; S_FALSE is positive and counts as success.
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFFu);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
constexpr HRESULT E_ACCESSDENIED = static_cast<HRESULT>(0x80070005u);
constexpr HRESULT RPC_E_CHANGED_MODE = static_cast<HRESULT>(0x80010106u);
constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110u);

constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;

// Variant and blob, as far as the activation parameters need them.
constexpr VARTYPE VT_EMPTY = 0;
constexpr VARTYPE VT_BLOB = 65;

struct BLOB {
    ULONG cbSize;
    BYTE* pBlobData;
};

struct PROPVARIANT {
    VARTYPE vt;
    WORD wReserved1;
    WORD wReserved2;
    WORD wReserved3;
    // Only the member that vt names holds a value: blob for VT_BLOB, nothing for VT_EMPTY.
    union {
        BLOB blob;
        LONGLONG hVal;
        void* pointerValue;
    };
};

// The wave format record is byte-packed on Windows: 18 bytes, no padding.
#pragma pack(push, 1)
struct WAVEFORMATEX {
    WORD wFormatTag;
    WORD nChannels;
    DWORD nSamplesPerSec;
    DWORD nAvgBytesPerSec;
    WORD nBlockAlign;
    WORD wBitsPerSample;
    WORD cbSize;
};
#pragma pack(pop)
static_assert(sizeof(WAVEFORMATEX) == 18, "WAVEFORMATEX is 18 bytes");

constexpr WORD WAVE_FORMAT_PCM = 1;
constexpr WORD WAVE_FORMAT_IEEE_FLOAT = 3;

struct IUnknown {
    // These follow the COM contract: QueryInterface stores in *object the interface that riid
    // names or fails with a code such as E_NOINTERFACE, and AddRef and Release return the new
    // reference count.
    virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) = 0;
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;
};
typedef IUnknown* LPUNKNOWN;
