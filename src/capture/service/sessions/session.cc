// SPDX-License-Identifier: Apache-2.0
#include "capture/service/sessions/session.h"

#include "platform/dataspace.h"

#include <sys/mman.h>

#include <cerrno>

namespace Capture::Service {

uint64_t Session_component::buffer_pages(unsigned w, unsigned h)
{
    uint64_t const pixels = (uint64_t)w * h * 4;
    return (pixels + PAGE_SIZE - 1) / PAGE_SIZE * PAGE_SIZE;
}

Session_buffer::~Session_buffer()
{
    target.reset(); /* the source lets go of the memory before it is unmapped */
    if (ds.valid()) Tarnic::Memfd_dataspace::discard_pages(ds.object()->dataspace_fd());
    if (map) munmap(map, size);
}

Session_component::Session_component(Source &source, View_spec view, Ram_budget &budget,
                                     Ram_charge charge, std::string label, uint64_t ram_quota,
                                     uint64_t cap_quota, Buffer_surcharge surcharge)
    : _source(source),
      _view(view),
      _budget(budget),
      _charge(std::move(charge)),
      _label(std::move(label)),
      _surcharge(surcharge),
      _ram{ram_quota, SESSION_RAM},
      _caps{cap_quota, SESSION_CAPS}
{}

Session_component::~Session_component() { _free_buffer(); }

void Session_component::_free_buffer()
{
    if (!_buffer) return;
    _ram.used -= _buffer->ram_cost;
    _caps.used -= _surcharge.caps;
    _buffer.reset();
}

bool Session_component::upgrade(uint64_t ram, uint64_t caps)
{
    Quota ram_after = _ram, caps_after = _caps;
    if (!ram_after.grow(ram) || !caps_after.grow(caps)) return false;
    _ram  = ram_after;
    _caps = caps_after;
    return true;
}

Session_component::Buffer_outcome Session_component::buffer(Protocol::Buffer_attr const &attr)
{
    unsigned const w = attr.px.w, h = attr.px.h;
    if (w == 0 || h == 0 || w > Protocol::MAX_AREA || h > Protocol::MAX_AREA)
        return Buffer_outcome::BAD_AREA;
    if (attr.viewport.w > w || attr.viewport.h > h) return Buffer_outcome::BAD_AREA;

    _free_buffer();

    uint64_t const pages    = buffer_pages(w, h);
    uint64_t const ram_cost = pages + _surcharge.ram;
    if (ram_cost < pages || !_ram.fits(ram_cost)) return Buffer_outcome::OUT_OF_RAM;
    if (!_caps.fits(_surcharge.caps)) return Buffer_outcome::OUT_OF_CAPS;

    std::optional<Ram_charge> charge = _budget.charge(ram_cost);
    if (!charge) return Buffer_outcome::OUT_OF_BUDGET;

    Session_buffer &b = _buffer.emplace(std::move(*charge));
    errno             = 0;
    b.size            = (unsigned long)pages;
    b.w               = w;
    b.h               = h;
    b.ds              = Tarnic::Memfd_dataspace::allocate("tarnic-capture-buffer", b.size);
    if (b.ds.valid()) {
        b.map = mmap(nullptr, b.size, PROT_READ | PROT_WRITE, MAP_SHARED,
                     b.ds.object()->dataspace_fd(), 0);
        if (b.map == MAP_FAILED) b.map = nullptr;
    }
    if (!b.map) {
        _memory_error = errno ? errno : ENOMEM;
        _buffer.reset();
        return Buffer_outcome::NO_MEMORY;
    }

    Pixels const pixels{
        static_cast<uint32_t *>(b.map), b.ds.object()->dataspace_fd(), b.size, w, h, &_budget};
    try {
        b.target = _source.target(pixels, _view);
    } catch (Capture_error const &) {
        _buffer.reset();
        throw;
    }

    b.ram_cost = ram_cost;
    _ram.used += ram_cost;
    _caps.used += _surcharge.caps;
    return Buffer_outcome::OK;
}

int Session_component::dataspace_fd() const
{
    return _buffer ? _buffer->ds.object()->dataspace_fd() : -1;
}

bool Session_component::capture_at(Protocol::Position at, Protocol::Affected_rects &result)
{
    if (!_buffer) return false;
    result = _buffer->target->capture(at);
    return true;
}

} /* namespace Capture::Service */
