// The device table on the sound server: a snapshot of sinks, sources and
// the defaults, read when first needed and again after every change the
// server's subscription reports; listeners hear of the addresses whose
// values changed.

#include <pulse/pulseaudio.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/audio/pulse_audio.h"
#include "platform/audio/pulse_connection.h"
#include "platform/dispatch/dispatch_queue.h"

namespace platform::audio {

namespace {

constexpr AudioObjectID kSinkBase = 0x100000;
constexpr AudioObjectID kSourceBase = 0x200000;
constexpr AudioObjectID kSinkStreamBase = 0x300000;
constexpr AudioObjectID kSourceStreamBase = 0x400000;

struct PulseDevice {
    AudioObjectID id = 0;
    bool output = false;
    std::string name;         // the server's name: the UID
    std::string description;  // the name shown
    uint32_t transport = kAudioDeviceTransportTypeUnknown;
    uint32_t channels = 0;
    uint32_t rate = 48000;
    bool hasPorts = false;
    uint32_t dataSource = 0;    // of the active port
    uint32_t terminalType = 0;  // of the active port
};

struct Snapshot {
    bool connected = false;
    std::vector<PulseDevice> devices;  // sinks, then sources, in index order
    std::string defaultSink;
    std::string defaultSource;
};

uint32_t transportFor(pa_proplist* props, bool hardware) {
    const char* bus = pa_proplist_gets(props, PA_PROP_DEVICE_BUS);
    if (bus) {
        std::string b = bus;
        if (b == "pci" || b == "platform" || b == "isa") return kAudioDeviceTransportTypeBuiltIn;
        if (b == "usb") return kAudioDeviceTransportTypeUSB;
        if (b == "bluetooth") return kAudioDeviceTransportTypeBluetooth;
    }
    if (!hardware) return kAudioDeviceTransportTypeVirtual;
    return kAudioDeviceTransportTypeUnknown;
}

}  // namespace

namespace {

std::pair<uint32_t, uint32_t> kindsFor(uint32_t type, const std::string& name, bool output) {
    auto has = [&](const char* word) { return name.find(word) != std::string::npos; };
    uint32_t terminal = kAudioStreamTerminalTypeLine;
    switch (type) {
    case PA_DEVICE_PORT_TYPE_SPEAKER: terminal = kAudioStreamTerminalTypeSpeaker; break;
    case PA_DEVICE_PORT_TYPE_HEADPHONES: terminal = kAudioStreamTerminalTypeHeadphones; break;
    case PA_DEVICE_PORT_TYPE_HEADSET: terminal = output ? 0x0402u : kAudioStreamTerminalTypeHeadsetMicrophone; break;
    case PA_DEVICE_PORT_TYPE_HANDSET: terminal = output ? 0x0401u : kAudioStreamTerminalTypeHeadsetMicrophone; break;
    case PA_DEVICE_PORT_TYPE_EARPIECE: terminal = kAudioStreamTerminalTypeReceiverSpeaker; break;
    case PA_DEVICE_PORT_TYPE_MIC: terminal = kAudioStreamTerminalTypeMicrophone; break;
    case PA_DEVICE_PORT_TYPE_HDMI: terminal = kAudioStreamTerminalTypeHDMI; break;
    case PA_DEVICE_PORT_TYPE_SPDIF: terminal = kAudioStreamTerminalTypeDigitalAudioInterface; break;
    default:
        if (has("headphone")) terminal = kAudioStreamTerminalTypeHeadphones;
        else if (has("headset")) terminal = output ? 0x0402u : kAudioStreamTerminalTypeHeadsetMicrophone;
        else if (has("speaker")) terminal = kAudioStreamTerminalTypeSpeaker;
        else if (has("mic")) terminal = kAudioStreamTerminalTypeMicrophone;
        break;
    }
    uint32_t source = terminal;
    if (terminal == kAudioStreamTerminalTypeHeadphones) source = kAudioDataSourceHeadphones;
    if (terminal == kAudioStreamTerminalTypeSpeaker) source = kAudioDataSourceInternalSpeakers;
    return {terminal, source};
}

class PulseAudioHardware final : public AudioHardware, public std::enable_shared_from_this<PulseAudioHardware> {
public:
    ~PulseAudioHardware() override {
        std::unique_ptr<PulseConnection> c;
        {
            std::lock_guard lk(mutex_);
            c = std::move(watch_);
        }
        c.reset();
    }

    bool hasProperty(AudioObjectID object, const AudioObjectPropertyAddress& address) const override {
        return lookup(object, address, std::nullopt).status == 0;
    }

    OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                 uint32_t& size) const override {
        auto r = lookup(object, address, std::nullopt);
        if (r.status == 0) size = propertyByteSize(r.value);
        return r.status;
    }

    AudioPropertyRead getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                      std::optional<uint32_t> qualifier) const override {
        return lookup(object, address, qualifier);
    }

    uint64_t addPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                 Listener listener) override {
        ensureWatching();
        std::lock_guard lk(mutex_);
        uint64_t token = nextToken_++;
        listeners_[token] = {object, address, std::move(listener)};
        return token;
    }

    void removePropertyListener(uint64_t token) override {
        std::lock_guard lk(mutex_);
        listeners_.erase(token);
    }

private:
    struct Registration {
        AudioObjectID object;
        AudioObjectPropertyAddress address;
        Listener listener;
    };

    static Snapshot introspect(PulseConnection& c) {
        Snapshot s;
        PulseConnection::Lock lk(c);
        struct Ctx {
            PulseConnection* c;
            Snapshot* s;
        } ctx{&c, &s};
        c.runOperation(pa_context_get_server_info(
            c.context(),
            [](pa_context*, const pa_server_info* info, void* p) {
                auto* x = static_cast<Ctx*>(p);
                if (info) {
                    x->s->defaultSink = info->default_sink_name ? info->default_sink_name : "";
                    x->s->defaultSource = info->default_source_name ? info->default_source_name : "";
                }
                x->c->signal();
            },
            &ctx));
        c.runOperation(pa_context_get_sink_info_list(
            c.context(),
            [](pa_context*, const pa_sink_info* i, int eol, void* p) {
                auto* x = static_cast<Ctx*>(p);
                if (eol || !i) {
                    x->c->signal();
                    return;
                }
                PulseDevice d;
                d.id = kSinkBase | i->index;
                d.output = true;
                d.name = i->name ? i->name : "";
                d.description = i->description ? i->description : d.name;
                d.transport = transportFor(i->proplist, i->flags & PA_SINK_HARDWARE);
                d.channels = i->sample_spec.channels;
                d.rate = i->sample_spec.rate;
                if (i->active_port) {
                    d.hasPorts = true;
                    auto k = kindsFor(i->active_port->type, i->active_port->name ? i->active_port->name : "", true);
                    d.terminalType = k.first;
                    d.dataSource = k.second;
                }
                x->s->devices.push_back(d);
            },
            &ctx));
        c.runOperation(pa_context_get_source_info_list(
            c.context(),
            [](pa_context*, const pa_source_info* i, int eol, void* p) {
                auto* x = static_cast<Ctx*>(p);
                if (eol || !i) {
                    x->c->signal();
                    return;
                }
                if (i->monitor_of_sink != PA_INVALID_INDEX) return;  // monitors are not devices
                PulseDevice d;
                d.id = kSourceBase | i->index;
                d.name = i->name ? i->name : "";
                d.description = i->description ? i->description : d.name;
                d.transport = transportFor(i->proplist, i->flags & PA_SOURCE_HARDWARE);
                d.channels = i->sample_spec.channels;
                d.rate = i->sample_spec.rate;
                if (i->active_port) {
                    d.hasPorts = true;
                    d.terminalType =
                        kindsFor(i->active_port->type, i->active_port->name ? i->active_port->name : "", false).first;
                } else {
                    d.terminalType = kAudioStreamTerminalTypeMicrophone;
                }
                x->s->devices.push_back(d);
            },
            &ctx));
        s.connected = true;
        return s;
    }

    Snapshot current() const {
        // The first read starts the watch, so later reads come from the
        // snapshot the subscription keeps current.
        const_cast<PulseAudioHardware*>(this)->ensureWatching();
        {
            std::lock_guard lk(mutex_);
            if (snapshot_) return *snapshot_;
        }
        PulseConnection c("Velnor devices");
        Snapshot s;
        if (!c.connect()) s = introspect(c);
        std::lock_guard lk(mutex_);
        // Cached only while the subscription keeps it current.
        if (watch_ && s.connected) snapshot_ = s;
        return s;
    }

    void ensureWatching() {
        {
            std::lock_guard lk(mutex_);
            if (watch_) return;
        }
        auto c = std::make_unique<PulseConnection>("Velnor device watch");
        if (c->connect()) return;
        auto initial = introspect(*c);
        {
            PulseConnection::Lock lk(*c);
            pa_context_set_subscribe_callback(
                c->context(),
                [](pa_context*, pa_subscription_event_type_t, uint32_t, void* p) {
                    static_cast<PulseAudioHardware*>(p)->changedOnServer();
                },
                this);
            pa_operation* op = pa_context_subscribe(
                c->context(),
                pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                       PA_SUBSCRIPTION_MASK_SERVER),
                nullptr, nullptr);
            if (op) pa_operation_unref(op);
        }
        std::lock_guard lk(mutex_);
        if (watch_) return;
        watch_ = std::move(c);
        snapshot_ = initial;
    }

    // On the watch connection's thread: re-read on the refresh queue.
    void changedOnServer() {
        std::weak_ptr<PulseAudioHardware> weak = weak_from_this();
        refresh_->async([weak] {
            if (auto self = weak.lock()) self->refresh();
        });
    }

    void refresh() {
        PulseConnection c("Velnor devices");
        if (c.connect()) return;
        Snapshot fresh = introspect(c);
        std::vector<Listener> due;
        {
            std::lock_guard lk(mutex_);
            Snapshot old = snapshot_.value_or(Snapshot{});
            snapshot_ = fresh;
            for (auto& [token, r] : listeners_) {
                auto a = read(old, r.object, r.address, std::nullopt);
                auto b = read(fresh, r.object, r.address, std::nullopt);
                if (a.status != b.status || (a.status == 0 && a.value != b.value)) due.push_back(r.listener);
            }
        }
        for (auto& l : due) l();
    }

    AudioPropertyRead lookup(AudioObjectID object, const AudioObjectPropertyAddress& address,
                             std::optional<uint32_t> qualifier) const {
        return read(current(), object, address, qualifier);
    }

    static const PulseDevice* find(const Snapshot& s, AudioObjectID id) {
        for (auto& d : s.devices)
            if (d.id == id) return &d;
        return nullptr;
    }

    static AudioPropertyRead read(const Snapshot& s, AudioObjectID object, const AudioObjectPropertyAddress& a,
                                  std::optional<uint32_t> qualifier) {
        if (!s.connected) return {kAudioHardwareNotRunningError, {}};
        const uint32_t sel = a.selector;
        if (object == kAudioObjectSystemObject) {
            if (sel == kAudioHardwarePropertyDevices) {
                std::vector<uint32_t> ids;
                for (auto& d : s.devices) ids.push_back(d.id);
                return {0, ids};
            }
            auto byName = [&](const std::string& name, bool output) -> AudioPropertyRead {
                for (auto& d : s.devices)
                    if (d.output == output && d.name == name) return {0, d.id};
                return {0, uint32_t(kAudioObjectUnknown)};
            };
            if (sel == kAudioHardwarePropertyDefaultInputDevice) return byName(s.defaultSource, false);
            if (sel == kAudioHardwarePropertyDefaultOutputDevice) return byName(s.defaultSink, true);
            return {kAudioHardwareUnknownPropertyError, {}};
        }
        // Streams: one per device.
        if ((object & 0xF00000) == kSinkStreamBase || (object & 0xF00000) == kSourceStreamBase) {
            AudioObjectID device = ((object & 0xF00000) == kSinkStreamBase ? kSinkBase : kSourceBase) | (object & 0xFFFFF);
            auto* d = find(s, device);
            if (!d) return {kAudioHardwareBadObjectError, {}};
            if (sel == kAudioStreamPropertyTerminalType && (d->hasPorts || !d->output)) return {0, d->terminalType};
            return {kAudioHardwareUnknownPropertyError, {}};
        }
        auto* d = find(s, object);
        if (!d) return {kAudioHardwareBadObjectError, {}};
        bool inScope = a.scope == kAudioObjectPropertyScopeGlobal ||
                       (a.scope == kAudioObjectPropertyScopeOutput) == d->output;
        switch (sel) {
        case kAudioObjectPropertyName: return {0, d->description};
        case kAudioDevicePropertyDeviceUID: return {0, d->name};
        case kAudioDevicePropertyTransportType: return {0, d->transport};
        case kAudioDevicePropertyStreamConfiguration: {
            AudioBufferLayout l;
            if (inScope && a.scope != kAudioObjectPropertyScopeGlobal) l.channelsPerBuffer.push_back(d->channels);
            return {0, l};
        }
        case kAudioDevicePropertyStreams: {
            std::vector<uint32_t> streams;
            bool hasStream = d->output ? d->hasPorts : true;
            if (inScope && a.scope != kAudioObjectPropertyScopeGlobal && hasStream)
                streams.push_back((d->output ? kSinkStreamBase : kSourceStreamBase) | (d->id & 0xFFFFF));
            return {0, streams};
        }
        case kAudioDevicePropertyStreamFormat: {
            if (!inScope || a.scope == kAudioObjectPropertyScopeGlobal) return {kAudioHardwareUnknownPropertyError, {}};
            AudioStreamDescription f;
            f.sampleRate = d->rate;
            f.formatID = kAudioFormatLinearPCM;
            f.formatFlags = kFormatFlagIsFloat | kFormatFlagIsPacked;
            f.bitsPerChannel = 32;
            f.channelsPerFrame = d->channels;
            f.framesPerPacket = 1;
            f.bytesPerFrame = f.bytesPerPacket = 4 * d->channels;
            return {0, f};
        }
        case kAudioDevicePropertyDataSource:
            if (!d->output || !d->hasPorts || a.scope != kAudioObjectPropertyScopeOutput)
                return {kAudioHardwareUnknownPropertyError, {}};
            return {0, std::vector<uint32_t>{d->dataSource}};
        case kAudioDevicePropertyDataSourceKindForID:
            if (!d->output || !d->hasPorts || !qualifier || *qualifier != d->dataSource)
                return {kAudioHardwareUnknownPropertyError, {}};
            return {0, d->terminalType};
        default: return {kAudioHardwareUnknownPropertyError, {}};
        }
    }

    mutable std::mutex mutex_;
    mutable std::optional<Snapshot> snapshot_;
    std::unique_ptr<PulseConnection> watch_;
    std::shared_ptr<dispatch::DispatchQueue> refresh_ =
        std::make_shared<dispatch::DispatchQueue>("tarnwick.Velnor.core-audio-route-observer");
    std::map<uint64_t, Registration> listeners_;
    uint64_t nextToken_ = 1;
};

}  // namespace

std::shared_ptr<AudioHardware> pulseAudioHardware() {
    static auto hardware = std::make_shared<PulseAudioHardware>();
    return hardware;
}

}  // namespace platform::audio
