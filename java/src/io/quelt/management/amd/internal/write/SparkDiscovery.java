package io.quelt.management.amd.internal.write;

import io.quelt.management.amd.internal.join.Host;
import io.quelt.management.amd.internal.model.Compute;
import java.util.ArrayList;
import java.util.List;
import java.util.OptionalInt;

/**
 * What Spark's GPU discovery script prints, one line:
 * {@code {"name":"gpu","addresses":["0","1"]}}. Each address is the number
 * the ROCm runtime gives the device, so that a task hands it on as
 * {@code ROCR_VISIBLE_DEVICES} (or {@code HIP_VISIBLE_DEVICES}).
 */
public final class SparkDiscovery {
    /** The resource's name, as {@code spark.*.resource.gpu.*} name it. */
    public static final String RESOURCE = "gpu";

    private SparkDiscovery() {}

    /**
     * Devices' addresses, in the runtime's order.
     *
     * @param addresses each numbered device's address
     * @param unnumbered the devices the runtime gives no number (no KFD node), left out
     * @param byIndex whether the host has no KFD topology, so that the addresses are the devices' indices
     */
    public record Addresses(List<String> addresses, List<Compute> unnumbered, boolean byIndex) {}

    /** The addresses of {@code devices}. */
    public static Addresses addresses(Host host, List<Compute> devices) {
        boolean byIndex = !host.hasKfdDevices();
        List<Integer> numbers = new ArrayList<>();
        List<Compute> unnumbered = new ArrayList<>();
        for (Compute device : devices) {
            OptionalInt number = byIndex ? OptionalInt.of(device.index()) : host.runtimeIndex(device);
            if (number.isPresent()) {
                numbers.add(number.getAsInt());
            } else {
                unnumbered.add(device);
            }
        }
        numbers.sort(null);
        List<String> addresses = new ArrayList<>();
        for (int number : numbers) {
            addresses.add(Integer.toString(number));
        }
        return new Addresses(addresses, unnumbered, byIndex);
    }

    /** The line for {@code addresses}. */
    public static String json(List<String> addresses) {
        StringBuilder out = new StringBuilder("{\"name\":").append(Json.quote(RESOURCE)).append(",\"addresses\":[");
        for (int i = 0; i < addresses.size(); i++) {
            out.append(i == 0 ? "" : ",").append(Json.quote(addresses.get(i)));
        }
        return out.append("]}").toString();
    }
}
