/*
 * Gives out numbers as refs and maps each to an object with a kind, so a lookup tests both. An
 * image shares the stream object it was made from: bytes written through ImageStream are the ones
 * Stream then finds under the stream ref.
 */
#include "platform/kpxkit/SimObjects.h"

namespace kpxsim {

uint64_t SimObjects::AddList(std::vector<uint64_t> cameras)
{
    const uint64_t ref = NewRef();
    objects[ref] = Object{Kind::List, std::move(cameras), nullptr};
    return ref;
}

uint64_t SimObjects::AddStream()
{
    const uint64_t ref = NewRef();
    objects[ref] = Object{Kind::Stream, {}, std::make_shared<SimStream>()};
    return ref;
}

uint64_t SimObjects::AddImage(uint64_t stream)
{
    // Looked up before NewRef, so a refused call uses up no number.
    const Object* found = Find(stream, Kind::Stream);
    if (found == nullptr)
        return 0;
    const uint64_t ref = NewRef();
    objects[ref] = Object{Kind::Image, {}, found->stream};
    return ref;
}

SimObjects::Kind SimObjects::KindOf(uint64_t ref) const
{
    const auto found = objects.find(ref);
    return found == objects.end() ? Kind::None : found->second.kind;
}

const std::vector<uint64_t>* SimObjects::List(uint64_t ref) const
{
    const Object* found = Find(ref, Kind::List);
    return found != nullptr ? &found->cameras : nullptr;
}

std::shared_ptr<SimStream> SimObjects::Stream(uint64_t ref) const
{
    const Object* found = Find(ref, Kind::Stream);
    return found != nullptr ? found->stream : nullptr;
}

std::shared_ptr<SimStream> SimObjects::ImageStream(uint64_t ref) const
{
    const Object* found = Find(ref, Kind::Image);
    return found != nullptr ? found->stream : nullptr;
}

// A ref of another kind counts as not found. The pointer holds until that entry is erased, since a
// std::map does not move its elements.
const SimObjects::Object* SimObjects::Find(uint64_t ref, Kind kind) const
{
    const auto found = objects.find(ref);
    return found != objects.end() && found->second.kind == kind ? &found->second : nullptr;
}

} // namespace kpxsim
