// Memory clips: named audio held in memory so that calls play it without reading a file. A clip is
// the audio data of one or more wave files (or RIFF images in memory) of one format, appended in
// order; the collection keys clips by a unique, case-sensitive ID and resolves relative file names
// against its root directory.
//
// What a clip holds is an immutable image (format and blocks) replaced as a whole by every load or
// Clear. A player takes the current image and keeps it (and so its blocks) alive until it closes, with
// a read position of its own: one clip plays on many calls at once, and a clip cleared, reloaded or
// removed from the collection while it plays changes nothing for the players that have it.
//
// Threads: the host's threads use clips and the collection; the image pointer is swapped under the
// clip's own lock, held only for the swap or the copy of the pointer.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "control/MyIUnknown.h"
#include "platform/win32/win32_types.h"

// The audio of a clip at one moment: its format (WAVEFORMATEX and extra bytes; empty for an empty
// clip), its blocks in order and their total size.
struct ClipImage {
    std::vector<BYTE> format;
    std::vector<std::shared_ptr<const std::vector<BYTE>>> blocks;
    DWORD total = 0;
};

class CMemoryBuffer : public IMyIUnknown {
public:
    CMemoryBuffer() = default;

    HRESULT Init(const char* id);
    // E_POINTER for a null out pointer.
    HRESULT get_ID(std::string* id) const;
    HRESULT get_Name(std::string* name) const { return get_ID(name); }
    HRESULT get_FileName(std::string* name) const;
    HRESULT get_Size(DWORD* size) const;
    // Frees every block and the format; the ID and the file name stay.
    HRESULT Clear();
    // E_FAIL with the load error as the last error text.
    HRESULT LoadNewFile(const char* path);

    // 0, or -1 not opened, -9 another format, -2 no memory, -3 read error (the clip unchanged).
    LONG LoadWave(const char* path);
    LONG LoadWave(const BYTE* image, DWORD size);

    std::shared_ptr<const ClipImage> GetImage() const;
    const std::string& GetID() const { return m_id; }
    DWORD GetSize() const { return GetImage()->total; }
    const char* GetLoadError() const { return m_loadError.c_str(); }

private:
    LONG Load(const char* path, const BYTE* image, DWORD size);

    mutable std::mutex m_lock;  // guards m_image
    std::shared_ptr<const ClipImage> m_image = std::make_shared<ClipImage>();
    std::string m_id;
    std::string m_fileName;
    std::string m_loadError;
};

class CEnumMemoryBuffers : public IMyIUnknown {
public:
    CEnumMemoryBuffers() = default;
    ~CEnumMemoryBuffers() override;

    HRESULT AddNew(const char* id, const char* fileName);
    // The image is read during the call only.
    HRESULT AddNewFromMemory(const char* id, const BYTE* image, DWORD size);
    // Entries "ID file" separated by CR (an LF after it skipped) or "|"; the first failure stops.
    HRESULT LoadFromList(const char* text);
    HRESULT get_RootDirectory(std::string* root) const;
    // A text that is not empty and ends in neither "/" nor a backslash gets a "/".
    HRESULT set_RootDirectory(const char* root);
    HRESULT ClearAll();
    HRESULT DeleteItem(const char* id);

    LONG IndexOf(const char* id) const;
    LONG GetCount() const { return static_cast<LONG>(m_items.size()); }
    // The clip at index (no reference added), or null.
    CMemoryBuffer* Item(LONG index) const;

private:
    // The new clip, or null after setting the error text.
    CMemoryBuffer* NewClip(const char* id, HRESULT* result);
    HRESULT Append(CMemoryBuffer* clip, LONG loadResult);

    std::vector<CMemoryBuffer*> m_items;  // one reference each
    std::string m_root;
};
