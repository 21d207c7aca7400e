// Information maps about the host, the machine description sent to the
// platform, and the machine's addresses and free ports.
//
// The getters that never fail run their queries in vrt::try_call: it drops
// ordinary errors only, so an interrupt or an exit request goes on to the
// caller.
#include "system.hpp"

namespace vantu::system {

using namespace nb::literals;

namespace {

nb::object uname() { return VRT_G("platform").attr("uname"_n)(); }

// kind is the name of a constant in the socket module, such as "SOCK_STREAM". The family is fixed
// to IPv4.
nb::object new_socket(const char* kind) {
    nb::object socket = VRT_G("socket");
    return socket.attr("socket"_n)(socket.attr("AF_INET"_n), nb::getattr(socket, kind));
}

}  // namespace

nb::object get_os_information() {
    nb::dict result;
    // The map is filled in a local dict and handed to result as the last step, so a failure part
    // way gives an empty map and not a partial one.
    vrt::try_call([&] {
        nb::object u = uname();
        nb::object os_name = VRT_G("get_os_name")();
        nb::dict info;
        vrt::setitem(info, "OS"_n, vrt::eq(os_name, vrt::text("Darwin")) ? nb::object(vrt::text("Mac OS X")) : os_name);
        vrt::setitem(info, "System Name"_n, u.attr("node"_n));
        vrt::setitem(info, "System Release"_n, u.attr("release"_n));
        vrt::setitem(info, "System Version"_n, u.attr("version"_n));
        vrt::setitem(info, "System Machine"_n, u.attr("machine"_n));
        result = info;
    });
    return result;
}

nb::object get_cpu_information() {
    nb::dict result;
    // All or nothing, as in get_os_information: psutil gives None for the frequency where it
    // cannot find one, reading max from it then fails, and the core counts already gathered are
    // dropped too.
    vrt::try_call([&] {
        nb::object u = uname();
        nb::object psutil = VRT_G("psutil");
        nb::object freq = psutil.attr("cpu_freq"_n)();
        nb::dict info;
        vrt::setitem(info, "System Processor"_n, u.attr("processor"_n));
        vrt::setitem(info, "System CPU Physical Cores"_n, psutil.attr("cpu_count"_n)("logical"_a = false));
        vrt::setitem(info, "System CPU Total Cores"_n, psutil.attr("cpu_count"_n)("logical"_a = true));
        vrt::setitem(info, "System CPU Max Frequency (Mhz)"_n, freq.attr("max"_n));
        vrt::setitem(info, "System CPU Min Frequency (Mhz)"_n, freq.attr("min"_n));
        vrt::setitem(info, "System CPU Current Frequency (Mhz)"_n, freq.attr("current"_n));
        // Without an interval the call returns at once and measures the load since the previous
        // call in this process; the first call has nothing to compare with and gives 0.0.
        vrt::setitem(info, "System Total CPU Usage (%)"_n, psutil.attr("cpu_percent"_n)());
        result = info;
    });
    return result;
}

// Entries go in one by one, so a failure keeps what was added before it.
nb::object get_gpu_information() {
    nb::dict result;
    vrt::try_call([&] {
        nb::object gpus = VRT_G("GPUtil").attr("getGPUs"_n)();
        nb::dict info;
        vrt::setitem(info, "System GPU Count"_n, vrt::builtin("len")(gpus));
        // From here result and info refer to the same dict, so the count survives a failure in the
        // loop below. With no GPU the map holds just the count, 0.
        result = info;
        nb::object round = vrt::builtin("round");
        nb::object hundred = nb::int_(100);
        for (nb::handle gpu : gpus) {
            nb::object id = gpu.attr("id"_n);
            // Builds keys that keep the GPUs apart by id: id 0 with " | Name" gives "System GPU 0
            // | Name".
            auto add = [&](const char* suffix, nb::object value) {
                vrt::setitem(result, vrt::join({vrt::text("System GPU "), id, vrt::text(suffix)}), value);
            };
            add(" | Name", gpu.attr("name"_n));
            add(" | Usage (MB)", gpu.attr("memoryUsed"_n));
            nb::object load = gpu.attr("load"_n);
            // GPUtil reports load as a fraction, so 0.4567 becomes 45.67 percent after rounding.
            nb::object percent = load * hundred;
            add(" | Usage (%)", round(percent, 2));
            add(" | Free (MB)", gpu.attr("memoryFree"_n));
            add(" | Total (MB)", gpu.attr("memoryTotal"_n));
            add(" | Temperature (C)", gpu.attr("temperature"_n));
            add(" | UUID", gpu.attr("uuid"_n));
        }
    });
    return result;
}

// No try_call here, nor in get_boot_information: a failing query reaches the caller, and
// get_all_information has to catch it.
nb::object get_memory_information() {
    nb::object psutil = VRT_G("psutil");
    nb::object virtual_ = psutil.attr("virtual_memory"_n)();
    nb::object swap = psutil.attr("swap_memory"_n)();
    nb::dict info;
    vrt::setitem(info, "System Total Virtual Memory (B)"_n, virtual_.attr("total"_n));
    vrt::setitem(info, "System Available Virtual Memory (B)"_n, virtual_.attr("available"_n));
    vrt::setitem(info, "System Used Virtual Memory (B)"_n, virtual_.attr("used"_n));
    vrt::setitem(info, "System Used Virtual Memory (%)"_n, virtual_.attr("percent"_n));
    vrt::setitem(info, "System Total Swap Memory (B)"_n, swap.attr("total"_n));
    vrt::setitem(info, "System Available Swap Memory (B)"_n, swap.attr("free"_n));
    vrt::setitem(info, "System Used Swap Memory (B)"_n, swap.attr("used"_n));
    vrt::setitem(info, "System Used Swap Memory (%)"_n, swap.attr("percent"_n));
    return info;
}

nb::object get_boot_information() {
    nb::object boot = VRT_G("psutil").attr("boot_time"_n)();
    nb::dict info;
    vrt::setitem(info, "System Boot Timestamp"_n, boot);
    nb::object datetime = VRT_G("datetime");
    // The explicit zone matters: without it fromtimestamp would give local time under a key that
    // says UTC. The text itself carries no offset; a timestamp of 86400 gives
    // "1970-01-02T00:00:00".
    nb::object when =
        datetime.attr("datetime"_n).attr("fromtimestamp"_n)(boot, datetime.attr("timezone"_n).attr("utc"_n));
    vrt::setitem(info, "System Boot Time (UTC)"_n, when.attr("strftime"_n)("%Y-%m-%dT%H:%M:%S"));
    return info;
}

nb::object get_all_information() {
    nb::dict result;
    // The OS, CPU and GPU getters absorb their own ordinary errors, but one from the memory or
    // boot getter ends this block before result is set, and the caller gets an empty map.
    vrt::try_call([&] {
        nb::object os_info = VRT_G("get_os_information")();
        nb::object cpu = VRT_G("get_cpu_information")();
        nb::object gpu = VRT_G("get_gpu_information")();
        nb::object memory = VRT_G("get_memory_information")();
        nb::object boot = VRT_G("get_boot_information")();
        // Merging into a copy leaves the map returned by the OS getter as it was.
        nb::object all = vrt::builtin("dict")(os_info);
        for (nb::handle part : {cpu, gpu, memory, boot}) all.attr("update"_n)(part);
        result = nb::borrow<nb::dict>(all);
    });
    return result;
}

nb::object get_machine_specifications() {
    nb::object os_name = VRT_G("get_os_name")();
    // The platform's names are written in lower case, so "Linux" becomes "linux"; "Darwin" is the
    // exception and becomes "macos".
    nb::object os_value =
        vrt::eq(os_name, vrt::text("Darwin")) ? nb::object(vrt::text("macos")) : os_name.attr("lower"_n)();

    // Counts per GPU model, in order of first appearance; a failing query
    // keeps what was counted before it.
    nb::dict gpus;
    // Two cards of model A and one of model B give {A: 2, B: 1}. Without a working GPU query the
    // map stays empty and the rest of the description is still built.
    vrt::try_call([&] {
        nb::object one = nb::int_(1);
        for (nb::handle gpu : VRT_G("GPUtil").attr("getGPUs"_n)()) {
            nb::object name = gpu.attr("name"_n);
            if (vrt::contains(gpus, name))
                vrt::setitem(gpus, name, vrt::getitem(gpus, name) + one);
            else
                vrt::setitem(gpus, name, one);
        }
    });

    // The order of the three names must match the result of disk_usage: total, used, free, in
    // bytes, for the file system that holds "/". This query is not guarded, so its error goes to
    // the caller.
    auto [total, used, free] = vrt::unpack<3>(VRT_G("shutil").attr("disk_usage"_n)("/"));

    nb::dict spec;
    vrt::setitem(spec, "name"_n, uname().attr("node"_n));
    vrt::setitem(spec, "os"_n, os_value);
    vrt::setitem(spec, "private_ip"_n, VRT_G("get_private_ip")());
    // May be none when the lookup fails; the entry is present either way.
    vrt::setitem(spec, "public_ip"_n, VRT_G("get_public_ip")());
    // The first call imports cpuinfo through dependency; later calls reuse the bound module.
    vrt::setitem(spec, "cpu"_n, vrt::getitem(dependency("cpuinfo").attr("get_cpu_info"_n)(), "brand_raw"_n));
    vrt::setitem(spec, "gpus"_n, gpus);
    nb::dict disk;
    vrt::setitem(disk, "total"_n, total);
    vrt::setitem(disk, "used"_n, used);
    vrt::setitem(disk, "free"_n, free);
    vrt::setitem(spec, "disk"_n, disk);
    return spec;
}

// Only a success answer whose body is an IP address is kept; anything else
// gives none and leaves the cache empty, so the next call asks again.
nb::object get_public_ip() {
    // Once found, an address is returned without asking again, even if the network changes;
    // setting public_ip back to none forces a new lookup.
    if (VRT_G("public_ip").is_none()) {
        vrt::try_call([&] {
            nb::object answer =
                VRT_G("requests")
                    .attr("get"_n)(VRT_G("PUBLIC_IP_CHECK_URL"), "timeout"_a = VRT_G("PUBLIC_IP_CHECK_TIMEOUT"));
            long long status = vrt::as_integer(answer.attr("status_code"_n));
            // Leaves the lambda only, so the function still goes on to return the cached value,
            // here none.
            if (status < 200 || status >= 300) return;
            // ip_address rejects surrounding whitespace, so a trailing line break must go first.
            // The cache is set only after the parse succeeds.
            nb::object address = answer.attr("text"_n).attr("strip"_n)();
            VRT_G("ipaddress").attr("ip_address"_n)(address);  // ValueError when it is not one
            vrt::set_global("public_ip", address);
        });
    }
    return VRT_G("public_ip");
}

nb::object get_private_ip() {
    return vrt::closing(new_socket("SOCK_DGRAM"), [](nb::object sock) -> nb::object {
        // Connecting a datagram socket sends nothing: the system only picks
        // the outgoing interface and its address.
        nb::object address = vrt::text("127.0.0.1");
        // The loopback address stays in place if connect fails, for instance on a machine with no
        // route. It is replaced only after getsockname has answered with (address, port), of which
        // item 0 is used.
        vrt::try_call([&] {
            sock.attr("connect"_n)(nb::make_tuple("10.255.255.255", 1));
            address = vrt::getitem(sock.attr("getsockname"_n)(), nb::int_(0));
        });
        return address;
    });
}

nb::object get_free_tcp_port() {
    return vrt::closing(new_socket("SOCK_STREAM"), [](nb::object sock) -> nb::object {
        // Port 0 asks the system to pick an unused port, and the empty host means all IPv4
        // interfaces. getsockname then tells which port it was, as item 1. The number is not
        // reserved for the caller, who should bind it soon.
        sock.attr("bind"_n)(nb::make_tuple("", 0));
        return vrt::getitem(sock.attr("getsockname"_n)(), nb::int_(1));
    });
}

}  // namespace vantu::system
