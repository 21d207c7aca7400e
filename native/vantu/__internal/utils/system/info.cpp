// Information maps about the host, the machine description sent to the
// platform, and the machine's addresses and free ports.
//
// The getters that never fail run their queries in vrt::try_call: it drops
// ordinary errors only, so an interrupt or an exit request goes on to the
// caller.
#include "system.hpp"

namespace vantu_system {

using namespace nb::literals;

namespace {

nb::object uname() { return VRT_G("platform").attr("uname")(); }

nb::object new_socket(const char* kind) {
    nb::object socket = VRT_G("socket");
    return socket.attr("socket")(socket.attr("AF_INET"), vrt::getattr(socket, kind));
}

}  // namespace

nb::object get_os_information() {
    nb::dict result;
    vrt::try_call([&] {
        nb::object u = uname();
        nb::object os_name = VRT_G("get_os_name")();
        nb::dict info;
        info["OS"] = vrt::eq(os_name, vrt::text("Darwin")) ? nb::object(vrt::text("Mac OS X")) : os_name;
        info["System Name"] = u.attr("node");
        info["System Release"] = u.attr("release");
        info["System Version"] = u.attr("version");
        info["System Machine"] = u.attr("machine");
        result = info;
    });
    return result;
}

nb::object get_cpu_information() {
    nb::dict result;
    vrt::try_call([&] {
        nb::object u = uname();
        nb::object psutil = VRT_G("psutil");
        nb::object freq = psutil.attr("cpu_freq")();
        nb::dict info;
        info["System Processor"] = u.attr("processor");
        info["System CPU Physical Cores"] = psutil.attr("cpu_count")("logical"_a = false);
        info["System CPU Total Cores"] = psutil.attr("cpu_count")("logical"_a = true);
        info["System CPU Max Frequency (Mhz)"] = freq.attr("max");
        info["System CPU Min Frequency (Mhz)"] = freq.attr("min");
        info["System CPU Current Frequency (Mhz)"] = freq.attr("current");
        info["System Total CPU Usage (%)"] = psutil.attr("cpu_percent")();
        result = info;
    });
    return result;
}

// Entries go in one by one, so a failure keeps what was added before it.
nb::object get_gpu_information() {
    nb::dict result;
    vrt::try_call([&] {
        nb::object gpus = VRT_G("GPUtil").attr("getGPUs")();
        nb::dict info;
        info["System GPU Count"] = vrt::builtin("len")(gpus);
        result = info;
        nb::object round = vrt::builtin("round");
        nb::object hundred = nb::int_(100);
        for (nb::handle gpu : gpus) {
            nb::object id = gpu.attr("id");
            auto add = [&](const char* suffix, nb::object value) {
                vrt::setitem(result, vrt::join({vrt::text("System GPU "), id, vrt::text(suffix)}), value);
            };
            add(" | Name", gpu.attr("name"));
            add(" | Usage (MB)", gpu.attr("memoryUsed"));
            nb::object load = gpu.attr("load");
            nb::object percent = load * hundred;
            add(" | Usage (%)", round(percent, 2));
            add(" | Free (MB)", gpu.attr("memoryFree"));
            add(" | Total (MB)", gpu.attr("memoryTotal"));
            add(" | Temperature (C)", gpu.attr("temperature"));
            add(" | UUID", gpu.attr("uuid"));
        }
    });
    return result;
}

nb::object get_memory_information() {
    nb::object psutil = VRT_G("psutil");
    nb::object virtual_ = psutil.attr("virtual_memory")();
    nb::object swap = psutil.attr("swap_memory")();
    nb::dict info;
    info["System Total Virtual Memory (B)"] = virtual_.attr("total");
    info["System Available Virtual Memory (B)"] = virtual_.attr("available");
    info["System Used Virtual Memory (B)"] = virtual_.attr("used");
    info["System Used Virtual Memory (%)"] = virtual_.attr("percent");
    info["System Total Swap Memory (B)"] = swap.attr("total");
    info["System Available Swap Memory (B)"] = swap.attr("free");
    info["System Used Swap Memory (B)"] = swap.attr("used");
    info["System Used Swap Memory (%)"] = swap.attr("percent");
    return info;
}

nb::object get_boot_information() {
    nb::object boot = VRT_G("psutil").attr("boot_time")();
    nb::dict info;
    info["System Boot Timestamp"] = boot;
    nb::object datetime = VRT_G("datetime");
    nb::object when = datetime.attr("datetime").attr("fromtimestamp")(boot, datetime.attr("timezone").attr("utc"));
    info["System Boot Time (UTC)"] = when.attr("strftime")("%Y-%m-%dT%H:%M:%S");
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
        for (nb::handle part : {cpu, gpu, memory, boot}) all.attr("update")(part);
        result = nb::borrow<nb::dict>(all);
    });
    return result;
}

nb::object get_machine_specifications() {
    nb::object os_name = VRT_G("get_os_name")();
    nb::object os_value =
        vrt::eq(os_name, vrt::text("Darwin")) ? nb::object(vrt::text("macos")) : os_name.attr("lower")();

    // Counts per GPU model, in order of first appearance; a failing query
    // keeps what was counted before it.
    nb::dict gpus;
    vrt::try_call([&] {
        nb::object one = nb::int_(1);
        for (nb::handle gpu : VRT_G("GPUtil").attr("getGPUs")()) {
            nb::object name = gpu.attr("name");
            if (vrt::contains(gpus, name))
                vrt::setitem(gpus, name, vrt::getitem(gpus, name) + one);
            else
                vrt::setitem(gpus, name, one);
        }
    });

    auto [total, used, free] = vrt::unpack<3>(VRT_G("shutil").attr("disk_usage")("/"));

    nb::dict spec;
    spec["name"] = uname().attr("node");
    spec["os"] = os_value;
    spec["private_ip"] = VRT_G("get_private_ip")();
    spec["public_ip"] = VRT_G("get_public_ip")();
    spec["cpu"] = vrt::getitem(dependency("cpuinfo").attr("get_cpu_info")(), "brand_raw");
    spec["gpus"] = gpus;
    nb::dict disk;
    disk["total"] = total;
    disk["used"] = used;
    disk["free"] = free;
    spec["disk"] = disk;
    return spec;
}

// Only a success answer whose body is an IP address is kept; anything else
// gives none and leaves the cache empty, so the next call asks again.
nb::object get_public_ip() {
    if (VRT_G("public_ip").is_none()) {
        vrt::try_call([&] {
            nb::object answer =
                VRT_G("requests")
                    .attr("get")(VRT_G("PUBLIC_IP_CHECK_URL"), "timeout"_a = VRT_G("PUBLIC_IP_CHECK_TIMEOUT"));
            long long status = vrt::as_integer(answer.attr("status_code"));
            if (status < 200 || status >= 300) return;
            nb::object address = answer.attr("text").attr("strip")();
            VRT_G("ipaddress").attr("ip_address")(address);  // ValueError when it is not one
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
            sock.attr("connect")(nb::make_tuple("10.255.255.255", 1));
            address = vrt::getitem(sock.attr("getsockname")(), nb::int_(0));
        });
        return address;
    });
}

nb::object get_free_tcp_port() {
    return vrt::closing(new_socket("SOCK_STREAM"), [](nb::object sock) -> nb::object {
        sock.attr("bind")(nb::make_tuple("", 0));
        return vrt::getitem(sock.attr("getsockname")(), nb::int_(1));
    });
}

}  // namespace vantu_system
