// SPDX-License-Identifier: Apache-2.0
/*
 * The one place that knows every source: the service core knows sources only
 * through Source, so that it builds without X, Wayland or VNC libraries. The
 * test card, images and X displays are built in; the others are modules
 * (capture/modules/source_module.h), loaded when a name of theirs is made.
 */
#include "capture/source_registry.h"
#include "capture/card/pattern_source.h"
#include "capture/confinement/child_broker.h"
#include "capture/image/image_source.h"
#include "capture/modules/source_module.h"
#include "capture/x11/x11_source.h"

#include <string_view>

namespace Capture::Service {

namespace {

using Argument = Source_form::Argument;

std::unique_ptr<Source> pattern(std::string const &, Source_settings const &)
{
    return std::make_unique<Pattern_source>();
}

std::unique_ptr<Source> x11(std::string const &display, Source_settings const &)
{
    return std::make_unique<X11_source>(display);
}

std::unique_ptr<Source> image(std::string const &file, Source_settings const &settings)
{
    return std::make_unique<Image_source>(file, settings.budget);
}

Source_form const forms[] = {
    {"pattern", Argument::NONE, "pattern", "an animated test card (the default)", pattern, nullptr},
    {"x11", Argument::OPTIONAL, "x11[:DISPLAY[,cursor][,output=NAME|,window=ID|,window-name=TEXT]]",
     "the root window of an X server (default $DISPLAY), or its RandR monitor NAME, or one "
     "window's own pixels (Composite), followed as it moves; ,cursor draws the pointer in",
     x11, nullptr},
    {"image", Argument::REQUIRED, "image:FILE.png", "a still picture", image, nullptr},
    {"wayland", Argument::OPTIONAL, "wayland[:SOCKET[,output=NAME][,cursor]]",
     "an output of a wlroots compositor (default $WAYLAND_DISPLAY and its first output), with "
     "the cursor drawn in if ,cursor",
     nullptr, "wayland"},
    {"vnc", Argument::REQUIRED, "vnc:HOST[:DISPLAY], vnc:HOST::PORT",
     "the screen of a VNC server (IPv6 in brackets: vnc:[::1]:1)", nullptr, "vnc", true},
    {"portal", Argument::OPTIONAL, "portal[:[output=NAME][,window][,cursor]]",
     "a monitor, or with window a window, shared through the desktop portal (GNOME, KDE, "
     "wlroots); the desktop asks once, the choice is kept",
     nullptr, "portal"},
    {"pipewire", Argument::REQUIRED, "pipewire:NODE", "a PipeWire video node, by id or name",
     nullptr, "portal"},
};

struct Split_name
{
    Source_form const *form;
    std::string argument;
};

/* the row that `name` is spelled by, and its argument */
std::optional<Split_name> split(std::string const &name)
{
    size_t const colon          = name.find(':');
    std::string_view const kind = std::string_view(name).substr(0, colon);
    for (Source_form const &form : forms) {
        if (kind != form.kind) continue;
        bool const alone = colon == std::string::npos;
        if (alone ? form.argument != Argument::REQUIRED
                  : form.argument != Argument::NONE &&
                        (form.argument == Argument::OPTIONAL || colon + 1 < name.size()))
            return Split_name{&form, alone ? std::string() : name.substr(colon + 1)};
        return std::nullopt;
    }
    return std::nullopt;
}

/*
 * What a reader process runs, in the broker's child: the entry of the
 * module of the one kind with readers of their own, loaded there (the
 * broker started before any module was)
 */
int module_reader(int control, int peer, bool sandboxed)
{
    for (Source_form const &form : forms)
        if (form.own_readers) {
            auto *const entry = reinterpret_cast<Child_broker::Entry>(
                source_module_symbol(form.module, "tarnic_capture_source_reader"));
            return entry(control, peer, sandboxed);
        }
    return 1;
}

/* `text` broken into lines of at most `width` at its blanks, each after `indent` */
std::string wrapped(std::string_view text, unsigned width, std::string const &indent)
{
    std::string out, line;
    while (!text.empty()) {
        size_t const blank          = text.find(' ');
        std::string_view const word = text.substr(0, blank);
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            out += indent + line + "\n";
            line.clear();
        }
        if (!line.empty()) line += ' ';
        line += word;
        text = blank == std::string_view::npos ? std::string_view() : text.substr(blank + 1);
    }
    return out + indent + line + "\n";
}

} /* anonymous namespace */

std::span<Source_form const> source_forms() { return forms; }

std::unique_ptr<Source> create_source(std::string const &name, Source_settings const &settings)
{
    std::optional<Split_name> const s = split(name);
    if (!s) throw Source_error("unknown source '" + name + "' (" + source_kinds() + ")");
    if (s->form->built_in) return s->form->built_in(s->argument, settings);
    return module_source(s->form->module, s->form->kind, s->argument, settings);
}

bool known_source(std::string const &name) { return split(name).has_value(); }

std::string source_kinds()
{
    std::string text;
    for (Source_form const &form : forms) {
        if (!text.empty()) text += ", ";
        text += form.grammar;
    }
    return text;
}

std::vector<std::string> output_lines(std::string const &name, Source_settings const &settings)
{
    std::vector<std::string> lines;
    for (Output_description const &o : create_source(name, settings)->outputs())
        lines.push_back(output_line(o));
    return lines;
}

bool start_readers(std::string const &source, bool policy)
{
    std::optional<Split_name> const s = split(source);
    if (!policy && !(s && s->form->own_readers)) return true;
    return Child_broker::start(module_reader);
}

std::string source_help(unsigned column)
{
    enum : unsigned { LINE = 80 };
    std::string const indent(column, ' ');
    std::string text;
    for (Source_form const &form : forms) {
        if (!text.empty()) text += indent;
        text += form.grammar;
        text += '\n';
        text += wrapped(form.help, LINE - column - 2, indent + "  ");
    }
    return text;
}

} /* namespace Capture::Service */
