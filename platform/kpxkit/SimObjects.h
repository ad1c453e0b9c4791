// The refs the caller owns and frees with KpxRelease (camera lists, memory
// streams, live-view image refs), and the one counter every ref number comes
// from, cameras' included. Owned by the SimSdk and guarded by its lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace kpxsim {

struct SimStream {
    std::vector<uint8_t> bytes;
};

class SimObjects {
public:
    enum class Kind { None, List, Stream, Image };

    // A ref number not used before.
    uint64_t NewRef() { return nextRef++; }
    // Whether `ref` was ever handed out (and so may name a camera that is gone).
    bool Issued(uint64_t ref) const { return ref > 0 && ref < nextRef; }

    uint64_t AddList(std::vector<uint64_t> cameras);
    uint64_t AddStream();
    // 0 when `stream` is not a live stream.
    uint64_t AddImage(uint64_t stream);

    Kind KindOf(uint64_t ref) const;
    // The cameras of a list, or null.
    const std::vector<uint64_t>* List(uint64_t ref) const;
    // The stream of a stream ref, or of an image ref; null for anything else.
    std::shared_ptr<SimStream> Stream(uint64_t ref) const;
    std::shared_ptr<SimStream> ImageStream(uint64_t ref) const;

    bool Release(uint64_t ref) { return objects.erase(ref) != 0; }
    void Clear() { objects.clear(); }

private:
    struct Object {
        Kind kind;
        std::vector<uint64_t> cameras;
        // An image keeps its stream's bytes alive, even once the stream ref is released.
        std::shared_ptr<SimStream> stream;
    };

    const Object* Find(uint64_t ref, Kind kind) const;

    std::map<uint64_t, Object> objects;
    uint64_t nextRef = 1;
};

} // namespace kpxsim
