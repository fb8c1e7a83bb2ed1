// Model-based random sequences: a seeded generator drives channels on socket pairs and loopback TCP
// through submissions with every flag, harvests, cancels, peer traffic, half-closes, resets,
// disposals and port closes, and after every step compares the library with a small model of each
// channel: what is queued on each side, the unrequested bits, the registration the kernel holds, the
// outcome of every request and both byte streams. Every request must end exactly once (settled at
// once, completed, withdrawn by a cancel that returned 0, or dropped by a dispose); a queued request
// may be reported with 107 at a hang-up and stay queued, as designed. A failing seed is replayed with
// steps removed until a short sequence that still fails is found, and both are printed.
//
// ASYNCIO_MODEL_SEEDS=N runs N random seeds instead of the fixed ones; ASYNCIO_MODEL_STEPS=S sets
// the length of each sequence.
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <fcntl.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <random>
#include <sstream>

#include "completion_support.h"

namespace {

// Even slots hold socket pairs and odd ones loopback TCP, so with four slots each transport gets
// two channels.
constexpr int kSlots = 4;
// Each count that ends a range comes with the one after it. 1025 is one more than the 1024 entries
// Linux accepts in a single vectored call, so such a request cannot move in one call.
constexpr size_t kCounts[] = {1, 2, 10, 11, 1024, 1025};
constexpr int kSpareLength = 64;
constexpr int kSmallBuffer = 4096;
constexpr jint kDrainWait = 10;  // ms a drain round waits for an event: loopback TCP may take a moment

enum class Kind {
    SubmitRead,
    SubmitWrite,
    Harvest,
    Cancel,
    PeerWrite,
    PeerRead,
    PeerExchange,  // the peer writes and reads before the next harvest: read and write readiness together
    PeerShutdown,
    PeerReset,
    Dispose,
    ClosePort
};

// One step with every random value already drawn, so it can be replayed or removed without
// changing the steps after it. A kind ignores the fields it has no use for, and a step that no
// longer applies, such as a second read on a busy slot, does nothing.
struct Op {
    Kind kind;
    int slot = 0;
    int count = 1;      // buffers of a submission; records of a harvest
    uint32_t seed = 0;  // buffer lengths of a submission; bytes of peer traffic; which id a cancel names
    bool force = false;
    bool wait = true;
    bool jit = false;
    // Length of the record array handed to a harvest, drawn apart from count so that either of the
    // two can be the limit.
    int arrayLength = 1;
    jint timeout = 0;
    bool reattach = false;
};

// Bytes the peer writes in a PeerWrite or PeerExchange step.
size_t peerBytes(const Op& op) {
    // Gives 1 to 3000, never an empty write: seed 2999 gives 3000 and seed 3000 gives 1.
    return op.seed % 3000 + 1;
}

// The order of the names must match the way cancel() reads seed % 4, or the printed sequence would
// describe another cancel than the one that ran.
const char* cancelTarget(uint32_t seed) {
    static const char* const targets[] = {"the last read", "the last write", "zero", "an unknown id"};
    return targets[seed % 4];
}

// Prints every field that shapes the step, so a reported sequence can be rebuilt by hand.
// Submissions show the raw seed because their buffer lengths are derived from it.
std::string describe(const Op& op) {
    std::ostringstream out;
    switch (op.kind) {
        case Kind::SubmitRead:
        case Kind::SubmitWrite:
            out << (op.kind == Kind::SubmitRead ? "read" : "write") << " slot " << op.slot << " buffers " << op.count
                << (op.force ? " force" : "") << (op.wait ? " wait" : "") << (op.jit ? " jit" : "") << " seed "
                << op.seed;
            break;
        case Kind::Harvest:
            out << "harvest count " << op.count << " array " << op.arrayLength << " timeout " << op.timeout;
            break;
        case Kind::Cancel:
            out << "cancel slot " << op.slot << " naming " << cancelTarget(op.seed);
            break;
        case Kind::PeerWrite:
            out << "peer write slot " << op.slot << " bytes " << peerBytes(op);
            break;
        case Kind::PeerRead:
            out << "peer read slot " << op.slot;
            break;
        case Kind::PeerExchange:
            out << "peer write and read slot " << op.slot << " bytes " << peerBytes(op);
            break;
        case Kind::PeerShutdown:
            out << "peer shutdown slot " << op.slot;
            break;
        case Kind::PeerReset:
            out << "peer reset slot " << op.slot;
            break;
        case Kind::Dispose:
            out << "dispose slot " << op.slot << (op.reattach ? " reattach unless the peer ended" : " new pair");
            break;
        case Kind::ClosePort:
            out << "close port";
            break;
    }
    return out.str();
}

// How often each operation is drawn, in percent.
constexpr struct {
    Kind kind;
    // The percentages must add up to 100. randomOp subtracts them from a roll of 0 to 99, and a
    // roll left over after the last entry would silently become a ClosePort.
    int percent;
} kMix[] = {
    {Kind::SubmitRead, 20},   {Kind::SubmitWrite, 22}, {Kind::Harvest, 20},     {Kind::Cancel, 6},
    {Kind::PeerWrite, 8},     {Kind::PeerRead, 9},     {Kind::PeerExchange, 6}, {Kind::PeerShutdown, 1},
    {Kind::PeerReset, 1},     {Kind::Dispose, 6},      {Kind::ClosePort, 1},
};

// The number and order of the draws decide what every seed means: one more or one fewer pick
// changes all later steps of a sequence, and a seed noted earlier no longer reproduces its
// failure.
Op randomOp(std::mt19937& rng) {
    // A plain remainder of the mt19937 output is the same with every standard library, which the
    // standard distributions do not promise.
    auto pick = [&](int n) { return (int)(rng() % (uint32_t)n); };
    Op op{Kind::ClosePort};
    // A roll of 45 passes SubmitRead (45 - 20 = 25) and SubmitWrite (25 - 22 = 3) and stops at
    // Harvest, since 3 is below 20.
    int roll = pick(100);
    for (const auto& entry : kMix) {
        if (roll < entry.percent) {
            op.kind = entry.kind;
            break;
        }
        roll -= entry.percent;
    }
    op.slot = pick(kSlots);
    op.seed = rng();
    if (op.kind == Kind::SubmitRead || op.kind == Kind::SubmitWrite) {
        op.count = (int)kCounts[pick((int)std::size(kCounts))];
        op.force = pick(4) == 0;
        op.wait = pick(5) != 0;
        // Only reads with a single buffer may be just-in-time. The third draw happens for those
        // alone, because && stops early for the others.
        op.jit = op.kind == Kind::SubmitRead && op.count == 1 && pick(3) == 0;
    }
    if (op.kind == Kind::Harvest) {
        op.count = 1 + pick(40);
        op.arrayLength = 1 + pick(40);
        op.timeout = pick(4) == 0 ? 1 : 0;
    }
    op.reattach = pick(2) == 0;
    return op;
}

// Byte `offset` of the stream numbered `stream`.
unsigned char streamByte(uint32_t stream, uint64_t offset) {
    // Neighbouring bytes differ by 131 modulo 251, so a lost, repeated or shifted byte shows up at
    // once. The offset >> 8 term keeps the pattern from simply repeating every 251 bytes, and the
    // stream term separates connections. Stream 5 at offset 300 gives (39300 + 7 + 145) % 251 =
    // 45.
    return (unsigned char)((offset * 131 + (offset >> 8) * 7 + stream * 29) % 251);
}

// The registration masks the model allows; both when a forced read may have re-armed.
enum MaskSet : unsigned { kUnregistered = 0, kRead = 1, kReadWrite = 2, kEither = 3 };

// A request the library has accepted but not ended. It owns the IOCB and the buffers, which must
// stay alive until the request completes, is cancelled or its channel is disposed of.
struct Queued {
    std::unique_ptr<Request> request;
    // Compared with the callId of a completion record to find the side the record belongs to.
    int64_t id = 0;
    bool jit = false;
    size_t length = 0;  // total bytes of its buffers
};

// One channel and its peer, as the model sees them.
struct Slot {
    std::optional<DescriptorPair> pair;
    bool tcp = false;
    // Zero only between a dispose and the next attach, or when attaching failed.
    jlong chan = 0;
    uint32_t inStream = 0;   // what the peer writes and the library reads
    uint32_t outStream = 0;  // what the library writes and the peer reads
    // Offsets into the inbound stream, counted from the opening of the pair. They survive a
    // reattach on the same pair, where bytes still unread wait for the new channel.
    uint64_t inWritten = 0, inConsumed = 0;
    // outWritten counts what the library reported as written, outRead what the peer has received;
    // outRead may lag behind but must never overtake it.
    uint64_t outWritten = 0, outRead = 0;
    bool peerShut = false;   // the peer shut its writing side
    bool peerGone = false;   // the peer end is closed (reset on TCP)
    // At most one request per side, empty when nothing is queued there. Each must agree with the
    // channel's readPending and writePending after every step.
    std::optional<Queued> read, write;
    int64_t lastReadId = 0, lastWriteId = 0;  // the call ids the channel compares a cancel with
    // A set of MaskSet bits naming the registrations that are acceptable, not an epoll mask.
    unsigned mask = kUnregistered;
    // Readiness that an event reported for a side with no request queued. The next submission on
    // that side clears its bit.
    uint16_t unrequested = 0;
    uint32_t lastEvents = 0;

    // End 0 belongs to the library and end 1 to the simulated peer.
    int fd() const { return pair->fds[0]; }
    int peer() const { return pair->fds[1]; }
    uint64_t available() const { return inWritten - inConsumed; }
};

// What the sequences did, so that a run shows it reached the paths it is meant to.
struct Tally {
    // Counts add up over all runs of a test, including the replays made while a failing sequence
    // is shortened.
    long settled = 0, queuedReads = 0, queuedWrites = 0, completed = 0, reported = 0, withdrawn = 0, dropped = 0;
    long resets = 0, bothReady = 0;
    long bytesIn = 0, bytesOut = 0;
};

// Applies each step to the library and to its own record of the slots, then compares the two. The
// first mismatch is kept in failure_ and ends the run, since everything after it would be judged
// against a model that no longer fits.
class Model {
public:
    Model(JNIEnv* env, FakeJvm& jvm, uint32_t seed, Tally& tally)
        : env_(env), jvm_(jvm), streamSeed_(seed), tally_(tally) {
        // The port must exist before the loop, because attach() creates each channel on it.
        port_.emplace(env);
        for (int i = 0; i < kSlots; i++) {
            slots_.emplace_back();
            openPair(slots_[i], i % 2 == 1);
            attach(slots_[i]);
        }
    }
    // Channels are disposed of while their requests, descriptors and the port still exist; the
    // members are destroyed only after this body. The pending exception is cleared so that the
    // next model on the same FakeJvm starts without it.
    ~Model() {
        for (Slot& slot : slots_) {
            // A slot whose attach failed has no channel to dispose of.
            if (slot.chan != 0) {
                AIO(dispose)(env_, nullptr, slot.chan);
            }
        }
        jvm_.clearPending();
    }

    // Runs the ops in order, checking after each; returns the index of the failing op, or -1.
    int run(const std::vector<Op>& ops) {
        // A failure recorded by the constructor keeps the loop from starting at all.
        for (size_t i = 0; i < ops.size() && failure_.empty(); i++) {
            step(ops[i]);
            checkAll();
            if (!failure_.empty()) {
                return (int)i;
            }
        }
        if (failure_.empty()) {
            drain();
        }
        // ops.size() stands for a failure outside the steps, in the constructor or in drain():
        // with 250 steps that is 250, one past the last index.
        return failure_.empty() ? -1 : (int)ops.size();
    }
    const std::string& failure() const { return failure_; }

private:
    // Keeps the first message only; later mismatches are mostly consequences of the first.
    void fail(const std::string& what) {
        if (failure_.empty()) {
            failure_ = what;
        }
    }

    void openPair(Slot& slot, bool tcp) {
        // The old pair goes first. Without this, the new descriptors would be created while the
        // old pair still existed, as emplace evaluates its argument before it replaces the value.
        slot.pair.reset();
        slot.pair.emplace(tcp ? DescriptorPair::tcp() : DescriptorPair());
        slot.tcp = tcp;
        // Small buffers make writes block soon. Not the receiving end of TCP: with a window that
        // small the sender may wait seconds for a zero-window probe, which is TCP's pace, not ours.
        int size = kSmallBuffer;
        setsockopt(slot.fd(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        if (!tcp) {
            setsockopt(slot.peer(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        }
        // Everything runs on one thread, so a peer end that blocked in send or read would hang the
        // test: peerRead reads until nothing is left, and peerWrite may meet a full buffer.
        fcntl(slot.peer(), F_SETFL, O_NONBLOCK);
        if (tcp) {
            int on = 1;  // small segments go at once rather than wait for an acknowledgement
            setsockopt(slot.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            setsockopt(slot.peer(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        }
        // Every pair gets two stream numbers not used before in this model, so bytes left from an
        // earlier connection do not match. With seed 5 the first slot takes 5 and 6, the second 7
        // and 8.
        slot.inStream = streamSeed_++;
        slot.outStream = streamSeed_++;
        slot.inWritten = slot.inConsumed = slot.outWritten = slot.outRead = 0;
        slot.peerShut = slot.peerGone = false;
    }

    // Creates a channel on the slot's current descriptor and resets what the model knows of the
    // old one. Callers dispose of the old channel first; the stream offsets stay, as they belong
    // to the pair and not to the channel.
    void attach(Slot& slot) {
        slot.chan = port_->channel(slot.fd());
        if (slot.chan == 0) {
            fail("aio_prepare2 returned 0");
        }
        // Requests still held here were queued when the channel was disposed of, so they end as
        // dropped. Their memory is released only now, after dispose has returned.
        tally_.dropped += (slot.read ? 1 : 0) + (slot.write ? 1 : 0);
        slot.read.reset();
        slot.write.reset();
        slot.lastReadId = slot.lastWriteId = 0;
        // A new channel is expected to stay out of the epoll set until its first request is
        // queued.
        slot.mask = kUnregistered;
        slot.unrequested = 0;
        slot.lastEvents = 0;
    }

    // Runs one step on the library and the model. Harvest and ClosePort work on the whole port and
    // ignore the slot.
    void step(const Op& op) {
        Slot& slot = slots_[op.slot];
        switch (op.kind) {
            case Kind::SubmitRead:
                submitRead(slot, op);
                break;
            case Kind::SubmitWrite:
                submitWrite(slot, op);
                break;
            case Kind::Harvest:
                harvest(op.count, op.arrayLength, op.timeout);
                break;
            case Kind::Cancel:
                cancel(slot, op.seed % 4);
                break;
            case Kind::PeerWrite:
                peerWrite(slot, peerBytes(op));
                break;
            case Kind::PeerRead:
                peerRead(slot);
                break;
            case Kind::PeerExchange:
                peerWrite(slot, peerBytes(op));
                peerRead(slot);
                break;
            case Kind::PeerShutdown:
                if (!slot.peerGone && !slot.peerShut) {
                    shutdown(slot.peer(), SHUT_WR);
                    slot.peerShut = true;
                }
                break;
            case Kind::PeerReset:
                peerReset(slot);
                break;
            case Kind::Dispose:
                dispose(slot, op.reattach);
                break;
            case Kind::ClosePort:
                closePort();
                break;
        }
        // No step is expected to throw. The exception is cleared after it is noted, so that the
        // library calls made during cleanup do not run with one pending.
        if (jvm_.pending()) {
            fail("unexpected exception: " + jvm_.last().message);
            jvm_.clearPending();
        }
    }

    // Lengths of 1 to 6 bytes per buffer, so that 1025 buffers stay small; a just-in-time read up to
    // half again the spare buffer, so that the record's length clamps it now and then.
    static std::vector<size_t> lengthsFor(const Op& op) {
        // Seeded from the step alone, so the lengths stay the same however many steps before it
        // are removed.
        std::mt19937 rng(op.seed);
        std::vector<size_t> lengths((size_t)op.count);
        for (size_t& length : lengths) {
            // A plain single buffer holds 1 to 16000 bytes, often more than the small send buffer
            // takes at once. A just-in-time read asks for 1 to 96 bytes against a spare of 64.
            // With 1025 buffers the total is at most 6150 bytes.
            length = op.count == 1 ? 1 + rng() % (op.jit ? kSpareLength * 3 / 2 : 16000) : 1 + rng() % 6;
        }
        return lengths;
    }

    // Cancels of an unknown id draw from the same counter, so such an id never matches a request.
    // Counting starts well above zero, the value that stands for no call yet.
    int64_t nextId() { return nextId_++; }

    // Submits a read and sorts the result: JNI_TRUE means it was queued and must end later,
    // otherwise it is settled and its bytes are checked against the inbound stream at once.
    void submitRead(Slot& slot, const Op& op) {
        if (slot.read) {
            return;  // the host submits one read at a time
        }
        int64_t id = nextId();
        auto request = std::make_unique<Request>(slot.chan, id, lengthsFor(op));
        size_t total = request->data.size();
        // A marker the library must leave alone when it queues the request and must replace when
        // it settles it without moving bytes.
        request->iocb->errorCode = kUntouched;
        bool queued = AIO(multiIO3)(env_, nullptr, request->iocb.address(), 0, op.count, JNI_TRUE,
                                    op.force ? JNI_TRUE : JNI_FALSE, op.wait ? 1 : 0, op.jit ? JNI_TRUE : JNI_FALSE) == JNI_TRUE;
        // Cleared whether the read was queued or settled, since asking for the data uses up the
        // noted readiness.
        slot.unrequested &= (uint16_t)~UNREQUESTED_READ;
        IOCB* iocb = request->iocb.get();
        // On a socket pair the peer's bytes are readable as soon as its send returns, so the model
        // knows exactly what is waiting. Loopback TCP may deliver a moment later, so checks that
        // rely on available() are skipped there.
        bool exact = !slot.tcp;
        if (queued) {
            if (!op.force && !op.wait) {
                fail("a read was queued though the host neither waits nor forces");
            }
            // Without force, a read may be queued only when nothing can be returned at once.
            // Waiting data, the end of the stream and a closed peer all count as readable.
            if (exact && !op.force && (slot.available() > 0 || slot.peerShut || slot.peerGone)) {
                fail("a read was queued though the descriptor was readable");
            }
            queueSide(slot, slot.read, std::move(request), id, op.jit, total, true);
            return;
        }
        tally_.settled++;
        if (iocb->bytes > 0) {
            if (iocb->errorCode != 0) {
                fail("a read with bytes has an error code");
            }
            consumeInbound(slot, request->data.data(), (size_t)iocb->bytes, total);
        } else if (exact && slot.available() > 0) {
            fail("an immediate read moved nothing though data was waiting");
        } else if (iocb->errorCode == kUntouched) {
            fail("a settled read left its outcome unwritten");
        }
    }

    // Works like submitRead for the other direction, but only counts the bytes here; peerRead
    // checks their content when they arrive.
    void submitWrite(Slot& slot, const Op& op) {
        if (slot.write) {
            return;
        }
        int64_t id = nextId();
        auto request = std::make_unique<Request>(slot.chan, id, lengthsFor(op));
        for (size_t i = 0; i < request->data.size(); i++) {
            // The payload starts at outWritten, which cannot move while this request is open
            // because a slot has one write at a time. If a write of 9000 bytes at offset 0 moves
            // only 4000, the next write starts at 4000 and the peer still sees one unbroken
            // stream.
            request->data[i] = streamByte(slot.outStream, slot.outWritten + i);
        }
        size_t total = request->data.size();
        request->iocb->errorCode = kUntouched;
        bool queued = AIO(multiIO3)(env_, nullptr, request->iocb.address(), 0, op.count, JNI_FALSE,
                                    op.force ? JNI_TRUE : JNI_FALSE, op.wait ? 1 : 0, JNI_FALSE) == JNI_TRUE;
        slot.unrequested &= (uint16_t)~UNREQUESTED_WRITE;
        IOCB* iocb = request->iocb.get();
        if (queued) {
            if (!op.force && !op.wait) {
                fail("a write was queued though the host neither waits nor forces");
            }
            queueSide(slot, slot.write, std::move(request), id, false, total, false);
            return;
        }
        tally_.settled++;
        if (iocb->bytes > 0) {
            if (iocb->errorCode != 0 || (size_t)iocb->bytes > total) {
                fail("an immediate write has a wrong outcome");
            }
            slot.outWritten += (uint64_t)iocb->bytes;
        } else if (iocb->errorCode == kUntouched) {
            fail("a settled write left its outcome unwritten");
        }
    }

    // Takes ownership of a queued request and updates the registration the model expects. A queued
    // write always needs read and write interest; a queued read adds read interest only if the
    // descriptor is not registered yet.
    void queueSide(Slot& slot, std::optional<Queued>& side, std::unique_ptr<Request> request, int64_t id, bool jit,
                   size_t length, bool reading) {
        if (request->iocb->errorCode != kUntouched) {
            fail("a queued request had its outcome written");
        }
        side = Queued{std::move(request), id, jit, length};
        (reading ? tally_.queuedReads : tally_.queuedWrites)++;
        (reading ? slot.lastReadId : slot.lastWriteId) = id;
        // A read queued on a registered channel normally leaves the registration as it is.
        bool forcedRearm = reading && slot.mask != kUnregistered;
        if (!reading) {
            slot.mask = kReadWrite;
        } else if (slot.mask == kUnregistered) {
            slot.mask = slot.write ? kReadWrite : kRead;
        } else if (forcedRearm && !slot.write) {
            slot.mask = kEither;  // a forced read after a hard error re-arms; the model cannot see the error
        }
    }

    // Checks bytes the library read against the inbound stream and advances it.
    void consumeInbound(Slot& slot, const unsigned char* data, size_t bytes, size_t limit) {
        // The limit is checked before the loop, which would otherwise read past the end of the
        // buffer.
        if (bytes > limit) {
            fail("a read moved more than its buffers hold");
            return;
        }
        if (!slot.peerGone && bytes > slot.available()) {
            fail("a read moved more than the peer wrote");
            return;
        }
        for (size_t i = 0; i < bytes; i++) {
            if (data[i] != streamByte(slot.inStream, slot.inConsumed + i)) {
                fail("byte " + std::to_string(slot.inConsumed + i) + " of an inbound stream differs");
                return;
            }
        }
        // The offset moves only after every byte has matched, so a failure message names the
        // position of the first wrong byte.
        slot.inConsumed += bytes;
        tally_.bytesIn += (long)bytes;
    }

    Slot* slotOf(jlong chan) {
        for (Slot& slot : slots_) {
            if (slot.chan == chan) {
                return &slot;
            }
        }
        return nullptr;
    }

    // Harvests once and brings the model up to date in two passes: first the completion records,
    // which end requests, then the event each channel saw, which changes registrations and
    // unrequested bits.
    void harvest(int count, int arrayLength, jint timeout = 0) {
        // Taken before the call because completion() clears the sides it ends, while followEvent()
        // must know which sides were queued when the event arrived.
        std::vector<std::pair<bool, bool>> queuedBefore;
        for (Slot& slot : slots_) {
            queuedBefore.emplace_back(slot.read.has_value(), slot.write.has_value());
            // Writes into the library's own channel record. A value other than zero after the call
            // shows that this harvest handled an event for the channel.
            channelOf(slot.chan)->events = 0;  // set again only by an event this harvest handles
        }
        Records records(jvm_, (size_t)arrayLength, kSpareLength);
        jint n = AIO(getioev3)(env_, nullptr, records.array(), count, timeout, port_->handle);
        // The smallest of the three limits counts: a count of 30 with an array of 12 allows at
        // most 12 completions.
        int usable = std::min({count, arrayLength, MAX_HARVEST});
        if (n < 0 || n > usable) {
            fail("a harvest returned " + std::to_string(n) + " with " + std::to_string(usable) + " usable records");
            return;
        }
        for (jint i = 0; i < n; i++) {
            completion(records, (size_t)i);
        }
        // Records past the returned count must still hold the marker, or the host could take one
        // for a completion.
        for (jint i = n; i < arrayLength; i++) {
            if (records[(size_t)i]->completed != kUntouched) {
                fail("a record beyond the count returned was marked completed");
            }
        }
        for (size_t i = 0; i < slots_.size(); i++) {
            followEvent(slots_[i], queuedBefore[i].first, queuedBefore[i].second);
        }
    }

    // Matches one record to a queued request by channel and call id, checks the outcome and ends
    // the request in the model. A record for a call that is no longer queued fails, which is how a
    // second completion is caught.
    void completion(Records& records, size_t i) {
        IOCB* record = records[i];
        Slot* slot = slotOf(record->pIOChan);
        if (slot == nullptr || record->completed != 1) {
            fail("a completion names no channel of the port, or is not marked completed");
            return;
        }
        EpollEvent* chan = channelOf(slot->chan);
        bool isRead = slot->read && slot->read->id == record->callId;
        bool isWrite = slot->write && slot->write->id == record->callId;
        if (!isRead && !isWrite) {
            fail("completion of call " + std::to_string(record->callId) + " that is not queued (lost or twice)");
            return;
        }
        std::optional<Queued>& side = isRead ? slot->read : slot->write;
        // The channel's own pending fields tell a final completion from a hang-up report, after
        // which the request is still queued and must still end.
        bool stillQueued = isRead ? chan->readPending == 1 && chan->readCallId == record->callId
                                  : chan->writePending == 1 && chan->writeCallId == record->callId;
        if (stillQueued) {
            if (record->errorCode != ERROR_NOTHING_MOVED || record->bytes != 0 || record->jitBufferUsed != 0) {
                fail("a completion of a request that stays queued is not a hang-up report");
            }
            // The side keeps its request, so this report does not count as its end.
            tally_.reported++;
            return;
        }
        // Either bytes moved and the error code is zero, or no bytes moved and the error code says
        // why.
        if ((record->bytes > 0) != (record->errorCode == 0) || record->bytes < 0) {
            fail("a completion has bytes and error code that disagree");
        }
        if (isRead) {
            bool usedSpare = record->jitBufferUsed == 1;
            // The spare buffer may be used only by a just-in-time read that moved bytes, and such
            // a read must use it.
            if (usedSpare != (side->jit && record->bytes > 0)) {
                fail("a completion's jitBufferUsed is wrong");
            }
            const unsigned char* data = usedSpare ? records.spare(i) : side->request->data.data();
            // A just-in-time read is limited by the spare buffer as well: one that asked for 90
            // bytes may return at most 64.
            size_t limit = side->jit ? std::min(side->length, (size_t)kSpareLength) : side->length;
            // A negative count was reported above but does not stop this function, so it is raised
            // to zero before it becomes a huge size_t.
            consumeInbound(*slot, data, (size_t)std::max<int64_t>(record->bytes, 0), limit);
        } else if (record->bytes > 0) {
            if ((size_t)record->bytes > side->length) {
                fail("a write completed with more bytes than it had");
            }
            slot->outWritten += (uint64_t)record->bytes;
        }
        tally_.completed++;
        // Frees the request's buffers, so it must come after the check above, whose data may point
        // into them.
        side.reset();
    }

    // The registration and unrequested bits after the event a harvest handled for the slot, if any,
    // given which sides were queued when the harvest began.
    void followEvent(Slot& slot, bool readQueued, bool writeQueued) {
        // Zero means harvest() cleared the field and no event has come since, so nothing changes
        // for this slot.
        uint32_t mask = channelOf(slot.chan)->events;
        if (mask == 0) {
            return;
        }
        slot.lastEvents = mask;
        // A side is due only if its readiness was reported and a request was queued for it before
        // the harvest.
        bool doRead = (mask & EPOLLIN) != 0 && readQueued;
        bool doWrite = (mask & EPOLLOUT) != 0 && writeQueued;
        if (doRead && doWrite) {
            slot.mask = kReadWrite;
            tally_.bothReady++;
        } else if (doRead) {
            // Writable with no write queued: the readiness is noted and write interest is dropped.
            // For EPOLLIN and EPOLLOUT together with only a read queued, check() then expects the
            // write bit set and a read-only registration.
            if ((mask & EPOLLOUT) != 0) {
                slot.unrequested |= UNREQUESTED_WRITE;
                slot.mask = kRead;
            }
        } else if (doWrite) {
            // Read interest is part of both registrations, so unlike the write case only the bit
            // changes and the mask stays.
            if ((mask & EPOLLIN) != 0) {
                slot.unrequested |= UNREQUESTED_READ;
            }
        } else if ((mask & MASK_BROKEN) == 0) {
            // Nothing was due and the connection is not broken, so every reported readiness is
            // remembered. A broken event with nothing due leaves bits and mask unchanged.
            if ((mask & EPOLLIN) != 0) {
                slot.unrequested |= UNREQUESTED_READ;
            }
            if ((mask & EPOLLOUT) != 0) {
                slot.unrequested |= UNREQUESTED_WRITE;
                slot.mask = kRead;
            }
        }
    }

    // Cancels by id and predicts the result: 0 if the id names a request still queued, otherwise
    // 1. An id whose request has already completed or been withdrawn therefore expects 1.
    void cancel(Slot& slot, uint32_t which) {
        // On a fresh channel both last ids are 0, so naming the last read there is the same as
        // naming zero and withdraws nothing.
        int64_t id = which == 0 ? slot.lastReadId : which == 1 ? slot.lastWriteId : which == 2 ? 0 : nextId();
        jint result = AIO(cancel2)(env_, nullptr, slot.chan, id);
        jint expected = 1;
        if (id == slot.lastReadId) {
            if (slot.read) {
                // The registration is left as it was, so readiness that arrives later finds no
                // request and becomes an unrequested bit. The request is released only after the
                // library has let go of it.
                slot.read.reset();
                expected = 0;
            }
        } else if (id == slot.lastWriteId && slot.write) {
            // outWritten does not move: a withdrawn write must not have sent anything, or the
            // peer's stream would no longer match.
            slot.write.reset();
            expected = 0;
        }
        tally_.withdrawn += expected == 0 ? 1 : 0;
        if (result != expected) {
            fail("cancel returned " + std::to_string(result) + ", the model " + std::to_string(expected));
        }
    }

    void peerWrite(Slot& slot, size_t bytes) {
        if (slot.peerGone || slot.peerShut) {
            return;
        }
        std::vector<unsigned char> data(bytes);
        for (size_t i = 0; i < bytes; i++) {
            data[i] = streamByte(slot.inStream, slot.inWritten + i);
        }
        // The send may be short or fail on a full buffer. Only accepted bytes are counted, and the
        // next call generates the rest again from inWritten.
        ssize_t n = send(slot.peer(), data.data(), bytes, MSG_NOSIGNAL);
        if (n > 0) {
            slot.inWritten += (uint64_t)n;
        }
    }

    // Empties the peer's receive queue until it would block or the stream ends, checking each byte
    // at its offset in the outbound stream.
    void peerRead(Slot& slot) {
        if (slot.peerGone) {
            return;
        }
        unsigned char data[8192];
        for (;;) {
            ssize_t n = read(slot.peer(), data, sizeof data);
            if (n <= 0) {
                return;
            }
            for (ssize_t i = 0; i < n; i++) {
                if (data[i] != streamByte(slot.outStream, slot.outRead + (uint64_t)i)) {
                    fail("byte " + std::to_string(slot.outRead + (uint64_t)i) + " of an outbound stream differs");
                    return;
                }
            }
            slot.outRead += (uint64_t)n;
            tally_.bytesOut += n;
            // Bytes leave only inside library calls, and their outcome is counted before the peer
            // reads again, so receiving more means a write was reported too small or not at all.
            if (slot.outRead > slot.outWritten) {
                fail("the peer received more than the library reported written");
                return;
            }
        }
    }

    void peerReset(Slot& slot) {
        if (slot.peerGone) {
            return;
        }
        if (slot.tcp) {
            // Lingering with a timeout of zero makes close send a reset instead of an orderly end.
            // On a socket pair a plain close is enough.
            linger abort{1, 0};
            setsockopt(slot.peer(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        }
        slot.pair->closeEnd(1);
        // From here on peer() must not be used; the other methods check this flag first.
        slot.peerGone = true;
        tally_.resets++;
    }

    void dispose(Slot& slot, bool reattach) {
        AIO(dispose)(env_, nullptr, slot.chan);
        slot.chan = 0;
        // Checked while the descriptor is still open. Closing it would remove it from the epoll
        // set anyway and hide a registration the dispose left behind.
        if (registrationOf((*port_)->epollFd, slot.fd()).present) {
            fail("a disposed channel's descriptor is still registered");
        }
        // Reattaching keeps the pair with its unread bytes and offsets, so the new channel must
        // continue the same streams. After the peer has ended a new pair is opened, since the old
        // one could carry no more inbound traffic.
        if (!reattach || slot.peerGone || slot.peerShut) {
            openPair(slot, slot.tcp);
        }
        attach(slot);
    }

    // Replaces the port under all slots. The channels go first because they belong to the port,
    // while the socket pairs stay open with their offsets and are attached to the new port.
    void closePort() {
        for (Slot& slot : slots_) {
            AIO(dispose)(env_, nullptr, slot.chan);
            slot.chan = 0;
        }
        port_.reset();
        port_.emplace(env_);
        for (Slot& slot : slots_) {
            attach(slot);
        }
    }

    void checkAll() {
        for (size_t i = 0; i < slots_.size() && failure_.empty(); i++) {
            check(slots_[i]);
            if (!failure_.empty()) {
                // Written directly, since fail() would not replace a message that is already
                // there.
                failure_ = "slot " + std::to_string(i) + ": " + failure_;
            }
        }
    }

    // Compares the library's channel record and the kernel's registration with the model. The
    // order goes from basic to detailed, and the first difference is the one reported.
    void check(const Slot& slot) {
        EpollEvent* chan = channelOf(slot.chan);
        if (chan->magic != CHANNEL_LIVE) {
            return fail("a live channel is not marked live");
        }
        if ((chan->readPending == 1) != slot.read.has_value() || (chan->writePending == 1) != slot.write.has_value()) {
            return fail("pending flags " + std::to_string(chan->readPending) + "/" + std::to_string(chan->writePending) +
                        ", the model " + std::to_string(slot.read.has_value()) + "/" + std::to_string(slot.write.has_value()));
        }
        if (chan->lastEvents != slot.lastEvents) {
            return fail("last event mask " + std::to_string(chan->lastEvents) + ", the model " +
                        std::to_string(slot.lastEvents));
        }
        if (chan->unrequested != slot.unrequested) {
            return fail("unrequested " + std::to_string(chan->unrequested) + ", the model " + std::to_string(slot.unrequested));
        }
        Registration r = registrationOf((*port_)->epollFd, slot.fd(), kAlwaysReported);
        if (r.present != (slot.mask != kUnregistered)) {
            return fail(r.present ? "registered, the model not" : "not registered, the model is");
        }
        if (!r.present) {
            return;
        }
        // The data stored with the registration must be this channel's address; that of an earlier
        // channel on the same descriptor would send events to the wrong record.
        if (r.data != (uint64_t)(uintptr_t)chan) {
            return fail("the registration names another record");
        }
        // slot.mask is tested bit by bit, so kEither accepts both registrations while kRead and
        // kReadWrite accept one each.
        bool allowed = (r.events == MASK_READ && (slot.mask & kRead) != 0) ||
                       (r.events == MASK_READ_WRITE && (slot.mask & kReadWrite) != 0);
        if (!allowed) {
            return fail("registered mask " + std::to_string(r.events) + ", the model allows set " + std::to_string(slot.mask));
        }
    }

    // What the kernel holds for each slot with a queued request: unsent bytes of the library's end and
    // unread bytes at each end.
    std::string kernelQueues() const {
        std::string out;
        for (size_t i = 0; i < slots_.size(); i++) {
            const Slot& slot = slots_[i];
            if (!slot.read && !slot.write) {
                continue;
            }
            // -1 stays in the message where the value could not be read, as for a peer that is
            // already closed.
            int unsent = -1, unread = -1, peerUnread = -1;
            ioctl(slot.fd(), SIOCOUTQ, &unsent);
            ioctl(slot.fd(), FIONREAD, &unread);
            if (!slot.peerGone) {
                ioctl(slot.peer(), FIONREAD, &peerUnread);
            }
            out += "slot " + std::to_string(i) + (slot.tcp ? " tcp" : " unix") + (slot.read ? " read" : "") +
                   (slot.write ? " write" : "") + " queued: " + std::to_string(unsent) + " unsent, " +
                   std::to_string(unread) + " unread here, " + std::to_string(peerUnread) + " at the peer; ";
        }
        return out;
    }

    // drain() uses this as its measure of progress: no requests are submitted there, so the number
    // can only fall.
    size_t openRequests() const {
        size_t open = 0;
        for (const Slot& slot : slots_) {
            open += (slot.read ? 1 : 0) + (slot.write ? 1 : 0);
        }
        return open;
    }

    // Gives every queued request what it waits for and harvests until each has ended: a request
    // that never ends is lost. Then every byte written must reach the peer.
    void drain() {
        // The limit counts rounds in a row without progress, not the total, so a slow sequence
        // that keeps ending requests is not failed.
        constexpr int kIdleRounds = 50;  // rounds of kDrainWait without any request ending
        size_t open = 0;
        for (int idle = 0; failure_.empty(); idle++) {
            bool waiting = false;
            for (Slot& slot : slots_) {
                // A peer that has shut down or closed sends nothing here; the read must then end
                // through the end of the stream or the hang-up.
                if (slot.read && slot.available() == 0) {
                    peerWrite(slot, 64);
                }
                if (slot.write) {
                    // Reading makes room in the buffers, so a blocked write becomes possible
                    // again.
                    peerRead(slot);
                }
                waiting = waiting || slot.read || slot.write;
            }
            if (!waiting) {
                break;
            }
            size_t stillOpen = openRequests();
            // Starts the count again whenever a request has ended. Hang-up reports do not reset
            // it, because their request is still open.
            idle = stillOpen != open ? 0 : idle;
            open = stillOpen;
            if (idle == kIdleRounds) {
                fail("a queued request never ended (" + kernelQueues() + ")");
                break;
            }
            harvest(MAX_HARVEST, MAX_HARVEST, kDrainWait);
            checkAll();
        }
        for (Slot& slot : slots_) {
            // TCP may hold the last bytes back until a probe finds the peer's window open again.
            for (int i = 0; i < 50 && !slot.peerGone && slot.outRead < slot.outWritten && failure_.empty(); i++) {
                // Up to 50 waits of 100 ms, about five seconds for each slot, ending early once
                // everything has arrived.
                pollfd readable{slot.peer(), POLLIN, 0};
                poll(&readable, 1, 100);
                peerRead(slot);
            }
            // After a reset the bytes under way are lost, so only a peer that is still open must
            // have received everything.
            if (!slot.peerGone && slot.outRead != slot.outWritten) {
                fail("the peer received " + std::to_string(slot.outRead) + " of " + std::to_string(slot.outWritten) +
                     " bytes written");
            }
        }
    }

    JNIEnv* env_;
    FakeJvm& jvm_;
    uint32_t streamSeed_;
    Tally& tally_;
    // Optional so that closePort() can replace it. Declared before slots_, so it is destroyed
    // after them.
    std::optional<Port> port_;
    std::deque<Slot> slots_;
    int64_t nextId_ = 1000;
    std::string failure_;
};

// The same seed gives the same steps, and a smaller step count gives the beginning of the longer
// sequence.
std::vector<Op> generate(uint32_t seed, int steps) {
    std::mt19937 rng(seed);
    std::vector<Op> ops;
    for (int i = 0; i < steps; i++) {
        ops.push_back(randomOp(rng));
    }
    return ops;
}

class ModelTest : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        // The handler belongs to the whole process, so the previous one is kept and put back in
        // TearDown.
        previousPipe_ = signal(SIGPIPE, SIG_IGN);  // writes to a closed peer fail with EPIPE instead
    }
    void TearDown() override {
        signal(SIGPIPE, previousPipe_);
        LibraryTest::TearDown();
    }

    // The failure of a run of ops on a fresh port, or "" when it matches the model throughout.
    std::string failureOf(const std::vector<Op>& ops, uint32_t seed, int* failedAt = nullptr) {
        // Each run gets its own port, channels and sockets. With the same seed the stream numbers
        // also start the same, so a replay differs only in its steps.
        Model model(env(), jvm, seed, tally_);
        int at = model.run(ops);
        if (failedAt != nullptr) {
            *failedAt = at;
        }
        return model.failure();
    }

    // Removes steps while the sequence still fails, coarse chunks first.
    std::vector<Op> shorten(std::vector<Op> ops, uint32_t seed) {
        // Limits the replays, each of which is a full run with its own drain.
        int replays = 150;
        // With 20 steps it tries to remove 10 at a time, then 5, 2 and 1. A size is repeated as
        // long as a pass removed something, since one removal can make another possible.
        for (size_t chunk = std::max<size_t>(ops.size() / 2, 1); chunk >= 1 && replays > 0;) {
            bool removed = false;
            for (size_t start = 0; start + chunk <= ops.size() && replays > 0; replays--) {
                std::vector<Op> candidate = ops;
                candidate.erase(candidate.begin() + (long)start, candidate.begin() + (long)(start + chunk));
                // Any failure counts, even with another message than the first one.
                if (!failureOf(candidate, seed).empty()) {
                    // start stays where it is, because the steps after the removed chunk have
                    // moved into its place.
                    ops = candidate;
                    removed = true;
                } else {
                    start += chunk;
                }
            }
            if (!removed) {
                if (chunk == 1) {
                    break;
                }
                chunk /= 2;
            }
        }
        return ops;
    }

    void runSeed(uint32_t seed, int steps) {
        std::vector<Op> ops = generate(seed, steps);
        int failedAt = -1;
        std::string failure = failureOf(ops, seed, &failedAt);
        if (failure.empty()) {
            return;
        }
        // Steps after the failing one never ran: a failure at step 40 keeps 41 steps. A failure in
        // drain() gives an index past the end, and min then keeps them all.
        ops.resize(std::min(ops.size(), (size_t)failedAt + 1));
        std::vector<Op> shortened = shorten(ops, seed);
        std::ostringstream report;
        // The shortened sequence is run once more for its own message, which may differ from the
        // first.
        report << "seed " << seed << " (" << steps << " steps) fails at step " << failedAt << ": " << failure
               << "\nshortened to " << shortened.size() << " steps (" << failureOf(shortened, seed) << "):";
        for (const Op& op : shortened) {
            report << "\n  " << describe(op);
        }
        ADD_FAILURE() << report.str();
    }

    void printTally(int sequences) const {
        printf("%d sequences: %ld settled at once, %ld reads and %ld writes queued, %ld completed, %ld hang-up "
               "reports, %ld withdrawn, %ld dropped by disposal; %ld events with both sides due, %ld peer resets; "
               "%ld bytes in, %ld out\n",
               sequences, tally_.settled, tally_.queuedReads, tally_.queuedWrites, tally_.completed, tally_.reported,
               tally_.withdrawn, tally_.dropped, tally_.bothReady, tally_.resets, tally_.bytesIn, tally_.bytesOut);
    }

    void (*previousPipe_)(int) = SIG_DFL;
    Tally tally_;
};

int fromEnvironment(const char* name, int fallback) {
    const char* value = getenv(name);
    // Text that is not a number becomes 0, which for the seed count selects the fixed seeds.
    return value != nullptr && *value != '\0' ? atoi(value) : fallback;
}

TEST_F(ModelTest, RandomSequencesMatchTheModel) {
    int steps = fromEnvironment("ASYNCIO_MODEL_STEPS", 250);
    int randomSeeds = fromEnvironment("ASYNCIO_MODEL_SEEDS", 0);
    if (randomSeeds > 0) {
        // Later seeds count up from this one, and a failure report names the exact seed that
        // failed.
        uint32_t first = std::random_device{}();
        printf("random seeds from %u\n", first);
        for (int i = 0; i < randomSeeds && !HasFailure(); i++) {
            runSeed(first + (uint32_t)i, steps);
        }
        printTally(randomSeeds);
        return;
    }
    constexpr uint32_t kFixedSeeds = 24;
    // Stops at the first failing seed, so that its report stays readable and no time goes into
    // shortening others.
    for (uint32_t seed = 1; seed <= kFixedSeeds && !HasFailure(); seed++) {
        runSeed(seed, steps);
    }
    printTally((int)kFixedSeeds);
}

}  // namespace
