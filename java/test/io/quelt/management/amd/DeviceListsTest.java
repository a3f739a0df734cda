package io.quelt.management.amd;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.List;
import java.util.Optional;
import java.util.function.Function;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

/** The typed view of the two list texts. */
class DeviceListsTest {
    @Test
    void readsTheMandatoryList() {
        assertEquals(Optional.empty(), DeviceNumber.parseMandatoryList(""));
        assertEquals(Optional.of(new DeviceNumber(240, 0)), DeviceNumber.parseMandatoryList("240:0 "));
        assertEquals(Optional.of(new DeviceNumber(4294967295L, 0)), DeviceNumber.parseMandatoryList("4294967295:0 "));
        assertEquals("240:0 ", DeviceNumber.toMandatoryList(Optional.of(new DeviceNumber(240, 0))));
        assertEquals("", DeviceNumber.toMandatoryList(Optional.empty()));
    }

    @Test
    void readsTheAvailableList() {
        assertEquals(List.of(), GpuDevices.parseAvailableList(""));
        List<GpuDevices> two = List.of(
                new GpuDevices(new DeviceNumber(226, 0), new DeviceNumber(226, 128)),
                new GpuDevices(new DeviceNumber(226, 300), new DeviceNumber(4095, 1048575)));
        String text = "226:0&226:128 226:300&4095:1048575 ";
        assertEquals(two, GpuDevices.parseAvailableList(text));
        assertEquals(text, GpuDevices.toAvailableList(two));
        assertEquals("226:0", two.get(0).card().toString());
        assertEquals("226:0&226:128", two.get(0).toString());
    }

    @ParameterizedTest
    @ValueSource(strings = {
        "240:0", "240:0  ", " 240:0 ", "240 ", ":0 ", "240: ", "240:0:0 ", "+240:0 ", "-1:0 ", "0240:0 ",
        "240:00 ", "240 :0 ", "4294967296:0 ", "0:99999999999 ", "24a:0 ", "226:0&226:128 ", "２４０:0 "})
    void rejectsAMalformedMandatoryList(String text) {
        assertThrows(IllegalArgumentException.class, () -> DeviceNumber.parseMandatoryList(text));
    }

    @ParameterizedTest
    @ValueSource(strings = {
        "226:0&226:128", "226:0&226:128  ", " 226:0&226:128 ", "226:0 ", "226:0& ", "&226:128 ",
        "226:0&226:128&226:1 ", "226:0&&226:128 ", "226:0,226:128 ", "226:0&226:128 226:1&226:129",
        "226:0&226:128\n", "226:01&226:128 ", "226:0&-226:128 "})
    void rejectsAMalformedAvailableList(String text) {
        assertThrows(IllegalArgumentException.class, () -> GpuDevices.parseAvailableList(text));
    }

    @Test
    void rejectsNumbersOutsideUnsigned32Bits() {
        assertThrows(IllegalArgumentException.class, () -> new DeviceNumber(-1, 0));
        assertThrows(IllegalArgumentException.class, () -> new DeviceNumber(0, 4294967296L));
        assertThrows(NullPointerException.class, () -> GpuDevices.parseAvailableList(null));
        assertThrows(NullPointerException.class, () -> new GpuDevices(null, new DeviceNumber(0, 0)));
    }

    @Test
    void aLongBadInputIsQuotedByItsStartAndLength() {
        String digits = "1".repeat(5_000_000);
        List<Function<String, ?>> parsers = List.of(
                DeviceNumber::parse, DeviceNumber::parseMandatoryList, GpuDevices::parse,
                GpuDevices::parseAvailableList);
        for (String text : List.of(digits, digits + ":0 ", "0:" + digits + " ", "1:1&" + digits + " ")) {
            for (Function<String, ?> parser : parsers) {
                IllegalArgumentException e = assertThrows(IllegalArgumentException.class, () -> parser.apply(text));
                assertTrue(e.getMessage().length() < 400, () -> e.getMessage().substring(0, 400));
                assertTrue(e.getMessage().contains(" characters)"), e.getMessage());
            }
        }
        IllegalArgumentException shortOne = assertThrows(
                IllegalArgumentException.class, () -> DeviceNumber.parseMandatoryList("24a:0 "));
        assertEquals("not a plain unsigned 32-bit decimal in \"24a:0\": \"24a\"", shortOne.getMessage());
    }

    @Test
    void aNullInputIsNamed() {
        List<Function<String, ?>> parsers = List.of(
                DeviceNumber::parse, DeviceNumber::parseMandatoryList, GpuDevices::parse,
                GpuDevices::parseAvailableList);
        for (Function<String, ?> parser : parsers) {
            NullPointerException e = assertThrows(NullPointerException.class, () -> parser.apply(null));
            assertTrue(e.getMessage().endsWith("is null"), e.getMessage());
        }
        assertThrows(NullPointerException.class, () -> DeviceNumber.toMandatoryList(null));
        assertThrows(NullPointerException.class, () -> GpuDevices.toAvailableList(null));
    }
}
