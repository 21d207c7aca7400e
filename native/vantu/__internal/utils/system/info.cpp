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

nb::object uname() { return VRT_G("platform").attr(VRT_NAME("uname"))(); }

nb::object new_socket(const char* kind) {
    nb::object socket = VRT_G("socket");
    return socket.attr(VRT_NAME("socket"))(socket.attr(VRT_NAME("AF_INET")), nb::getattr(socket, kind));
}

}  // namespace

nb::object get_os_information() {
    nb::dict result;
    vrt::try_call([&] {
        nb::object u = uname();
        nb::object os_name = VRT_G("get_os_name")();
        nb::dict info;
        vrt::setitem(info, VRT_NAME("OS"),
                     vrt::eq(os_name, vrt::text("Darwin")) ? nb::object(vrt::text("Mac OS X")) : os_name);
        vrt::setitem(info, VRT_NAME("System Name"), u.attr(VRT_NAME("node")));
        vrt::setitem(info, VRT_NAME("System Release"), u.attr(VRT_NAME("release")));
        vrt::setitem(info, VRT_NAME("System Version"), u.attr(VRT_NAME("version")));
        vrt::setitem(info, VRT_NAME("System Machine"), u.attr(VRT_NAME("machine")));
        result = info;
    });
    return result;
}

nb::object get_cpu_information() {
    nb::dict result;
    vrt::try_call([&] {
        nb::object u = uname();
        nb::object psutil = VRT_G("psutil");
        nb::object freq = psutil.attr(VRT_NAME("cpu_freq"))();
        nb::dict info;
        vrt::setitem(info, VRT_NAME("System Processor"), u.attr(VRT_NAME("processor")));
        vrt::setitem(info, VRT_NAME("System CPU Physical Cores"),
                     psutil.attr(VRT_NAME("cpu_count"))("logical"_a = false));
        vrt::setitem(info, VRT_NAME("System CPU Total Cores"), psutil.attr(VRT_NAME("cpu_count"))("logical"_a = true));
        vrt::setitem(info, VRT_NAME("System CPU Max Frequency (Mhz)"), freq.attr(VRT_NAME("max")));
        vrt::setitem(info, VRT_NAME("System CPU Min Frequency (Mhz)"), freq.attr(VRT_NAME("min")));
        vrt::setitem(info, VRT_NAME("System CPU Current Frequency (Mhz)"), freq.attr(VRT_NAME("current")));
        vrt::setitem(info, VRT_NAME("System Total CPU Usage (%)"), psutil.attr(VRT_NAME("cpu_percent"))());
        result = info;
    });
    return result;
}

// Entries go in one by one, so a failure keeps what was added before it.
nb::object get_gpu_information() {
    nb::dict result;
    vrt::try_call([&] {
        nb::object gpus = VRT_G("GPUtil").attr(VRT_NAME("getGPUs"))();
        nb::dict info;
        vrt::setitem(info, VRT_NAME("System GPU Count"), vrt::builtin("len")(gpus));
        result = info;
        nb::object round = vrt::builtin("round");
        nb::object hundred = nb::int_(100);
        for (nb::handle gpu : gpus) {
            nb::object id = gpu.attr(VRT_NAME("id"));
            auto add = [&](const char* suffix, nb::object value) {
                vrt::setitem(result, vrt::join({vrt::text("System GPU "), id, vrt::text(suffix)}), value);
            };
            add(" | Name", gpu.attr(VRT_NAME("name")));
            add(" | Usage (MB)", gpu.attr(VRT_NAME("memoryUsed")));
            nb::object load = gpu.attr(VRT_NAME("load"));
            nb::object percent = load * hundred;
            add(" | Usage (%)", round(percent, 2));
            add(" | Free (MB)", gpu.attr(VRT_NAME("memoryFree")));
            add(" | Total (MB)", gpu.attr(VRT_NAME("memoryTotal")));
            add(" | Temperature (C)", gpu.attr(VRT_NAME("temperature")));
            add(" | UUID", gpu.attr(VRT_NAME("uuid")));
        }
    });
    return result;
}

nb::object get_memory_information() {
    nb::object psutil = VRT_G("psutil");
    nb::object virtual_ = psutil.attr(VRT_NAME("virtual_memory"))();
    nb::object swap = psutil.attr(VRT_NAME("swap_memory"))();
    nb::dict info;
    vrt::setitem(info, VRT_NAME("System Total Virtual Memory (B)"), virtual_.attr(VRT_NAME("total")));
    vrt::setitem(info, VRT_NAME("System Available Virtual Memory (B)"), virtual_.attr(VRT_NAME("available")));
    vrt::setitem(info, VRT_NAME("System Used Virtual Memory (B)"), virtual_.attr(VRT_NAME("used")));
    vrt::setitem(info, VRT_NAME("System Used Virtual Memory (%)"), virtual_.attr(VRT_NAME("percent")));
    vrt::setitem(info, VRT_NAME("System Total Swap Memory (B)"), swap.attr(VRT_NAME("total")));
    vrt::setitem(info, VRT_NAME("System Available Swap Memory (B)"), swap.attr(VRT_NAME("free")));
    vrt::setitem(info, VRT_NAME("System Used Swap Memory (B)"), swap.attr(VRT_NAME("used")));
    vrt::setitem(info, VRT_NAME("System Used Swap Memory (%)"), swap.attr(VRT_NAME("percent")));
    return info;
}

nb::object get_boot_information() {
    nb::object boot = VRT_G("psutil").attr(VRT_NAME("boot_time"))();
    nb::dict info;
    vrt::setitem(info, VRT_NAME("System Boot Timestamp"), boot);
    nb::object datetime = VRT_G("datetime");
    nb::object when =
        datetime.attr(VRT_NAME("datetime"))
            .attr(VRT_NAME("fromtimestamp"))(boot, datetime.attr(VRT_NAME("timezone")).attr(VRT_NAME("utc")));
    vrt::setitem(info, VRT_NAME("System Boot Time (UTC)"), when.attr(VRT_NAME("strftime"))("%Y-%m-%dT%H:%M:%S"));
    return info;
}

nb::object get_all_information() {
    nb::dict result;
    vrt::try_call([&] {
        nb::object os_info = VRT_G("get_os_information")();
        nb::object cpu = VRT_G("get_cpu_information")();
        nb::object gpu = VRT_G("get_gpu_information")();
        nb::object memory = VRT_G("get_memory_information")();
        nb::object boot = VRT_G("get_boot_information")();
        nb::object all = vrt::builtin("dict")(os_info);
        for (nb::handle part : {cpu, gpu, memory, boot}) all.attr(VRT_NAME("update"))(part);
        result = nb::borrow<nb::dict>(all);
    });
    return result;
}

nb::object get_machine_specifications() {
    nb::object os_name = VRT_G("get_os_name")();
    nb::object os_value =
        vrt::eq(os_name, vrt::text("Darwin")) ? nb::object(vrt::text("macos")) : os_name.attr(VRT_NAME("lower"))();

    // Counts per GPU model, in order of first appearance; a failing query
    // keeps what was counted before it.
    nb::dict gpus;
    vrt::try_call([&] {
        nb::object one = nb::int_(1);
        for (nb::handle gpu : VRT_G("GPUtil").attr(VRT_NAME("getGPUs"))()) {
            nb::object name = gpu.attr(VRT_NAME("name"));
            if (vrt::contains(gpus, name))
                vrt::setitem(gpus, name, vrt::getitem(gpus, name) + one);
            else
                vrt::setitem(gpus, name, one);
        }
    });

    auto [total, used, free] = vrt::unpack<3>(VRT_G("shutil").attr(VRT_NAME("disk_usage"))("/"));

    nb::dict spec;
    vrt::setitem(spec, VRT_NAME("name"), uname().attr(VRT_NAME("node")));
    vrt::setitem(spec, VRT_NAME("os"), os_value);
    vrt::setitem(spec, VRT_NAME("private_ip"), VRT_G("get_private_ip")());
    vrt::setitem(spec, VRT_NAME("public_ip"), VRT_G("get_public_ip")());
    vrt::setitem(spec, VRT_NAME("cpu"),
                 vrt::getitem(dependency("cpuinfo").attr(VRT_NAME("get_cpu_info"))(), VRT_NAME("brand_raw")));
    vrt::setitem(spec, VRT_NAME("gpus"), gpus);
    nb::dict disk;
    vrt::setitem(disk, VRT_NAME("total"), total);
    vrt::setitem(disk, VRT_NAME("used"), used);
    vrt::setitem(disk, VRT_NAME("free"), free);
    vrt::setitem(spec, VRT_NAME("disk"), disk);
    return spec;
}

// Only a success answer whose body is an IP address is kept; anything else
// gives none and leaves the cache empty, so the next call asks again.
nb::object get_public_ip() {
    if (VRT_G("public_ip").is_none()) {
        vrt::try_call([&] {
            nb::object answer = VRT_G("requests")
                                    .attr(VRT_NAME("get"))(VRT_G("PUBLIC_IP_CHECK_URL"),
                                                           "timeout"_a = VRT_G("PUBLIC_IP_CHECK_TIMEOUT"));
            long long status = vrt::as_integer(answer.attr(VRT_NAME("status_code")));
            if (status < 200 || status >= 300) return;
            nb::object address = answer.attr(VRT_NAME("text")).attr(VRT_NAME("strip"))();
            VRT_G("ipaddress").attr(VRT_NAME("ip_address"))(address);  // ValueError when it is not one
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
        vrt::try_call([&] {
            sock.attr(VRT_NAME("connect"))(nb::make_tuple("10.255.255.255", 1));
            address = vrt::getitem(sock.attr(VRT_NAME("getsockname"))(), nb::int_(0));
        });
        return address;
    });
}

nb::object get_free_tcp_port() {
    return vrt::closing(new_socket("SOCK_STREAM"), [](nb::object sock) -> nb::object {
        sock.attr(VRT_NAME("bind"))(nb::make_tuple("", 0));
        return vrt::getitem(sock.attr(VRT_NAME("getsockname"))(), nb::int_(1));
    });
}

}  // namespace vantu::system
