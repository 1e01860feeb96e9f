/*
 * Tests the serial port options and the input filter. TComOptions keeps its settings in a device
 * control block; each getter derives its value from that block, so direct edits through Dcb() show
 * up in later reads, and values the enumerations lack fall back to a fixed choice. The
 * flow-control objects write through to the same block and report changes. TComInputFilter
 * rewrites received bytes in place and keeps its state across calls.
 */
#include "shared/serial/ComRx.hpp"
#include "shared/serial/ComRxOptions.hpp"

#include <gtest/gtest.h>

#include <string>

TEST(ComRxOptions, QueueSizesAreClampedAndRaisedToMultiplesOf256)
{
    const struct {
        int set;
        int expected;
    } cases[] = {{100, 256}, {300, 512}, {70000, 65536}, {4096, 4096}, {256, 256}, {257, 512}, {-5, 256}};
    TComOptions o;
    EXPECT_EQ(o.InQueueSize(), 2048);
    EXPECT_EQ(o.OutQueueSize(), 1024);
    for (const auto& c : cases) {
        o.SetInQueueSize(c.set);
        o.SetOutQueueSize(c.set);
        EXPECT_EQ(o.InQueueSize(), c.expected) << c.set;
        EXPECT_EQ(o.OutQueueSize(), c.expected) << c.set;
    }
}

TEST(ComRxOptions, EveryBaudRateReadsBackAndStrangeRatesReadAs1200)
{
    TComOptions o;
    EXPECT_EQ(o.Dcb().DCBlength, 28u);
    EXPECT_EQ(o.Dcb().BaudRate, 0u);
    // A zero rate is not in the table, so it reads as 1200, like any other unknown rate.
    EXPECT_EQ(o.BaudRate(), Com_br1200);  // a zero control block
    for (int r = 0; r < ComBaudRateCount; ++r) {
        o.SetBaudRate(static_cast<TComBaudRate>(r));
        EXPECT_EQ(o.BaudRate(), r);
    }
    // The last rate in the enumeration sets 921600.
    EXPECT_EQ(o.Dcb().BaudRate, 921600u);
    // An enumeration value past the end leaves the block unchanged.
    o.SetBaudRate(static_cast<TComBaudRate>(ComBaudRateCount));  // ignored
    EXPECT_EQ(o.Dcb().BaudRate, 921600u);
    o.Dcb().BaudRate = 12345;
    EXPECT_EQ(o.BaudRate(), Com_br1200);
}

TEST(ComRxOptions, EnumeratedOptionsReadBackFromTheControlBlock)
{
    TComOptions o;
    for (TComParity p : {Com_pNone, Com_pEven, Com_pOdd, Com_pMark}) {
        o.SetParity(p);
        EXPECT_EQ(o.Parity(), p);
    }
    for (TComDataBits d : {Com_dbFive, Com_dbSeven, Com_dbEight}) {
        o.SetDataBits(d);
        EXPECT_EQ(o.DataBits(), d);
    }
    for (TComStopBits s : {Com_sbOne, Com_sbOneAndHalf, Com_sbTwo}) {
        o.SetStopBits(s);
        EXPECT_EQ(o.StopBits(), s);
    }

    // Values the enumerations do not have.
    o.SetParity(Com_pEven);
    // Parity 4 has no enumeration value and reads as none.
    o.Dcb().Parity = 4;
    EXPECT_EQ(o.Parity(), Com_pNone);
    o.Dcb().Parity = 2;
    // With the parity flag cleared, even parity code 2 reads as none, so a reported parity needs
    // both the code and the flag.
    o.Dcb().Flags &= ~ComDcbFlag::Parity;
    EXPECT_EQ(o.Parity(), Com_pNone);
    // 6 and 0 data bits both read as eight.
    o.Dcb().ByteSize = 6;
    EXPECT_EQ(o.DataBits(), Com_dbEight);
    o.Dcb().ByteSize = 0;
    EXPECT_EQ(o.DataBits(), Com_dbEight);
    o.Dcb().StopBits = 3;
    EXPECT_EQ(o.StopBits(), Com_sbOne);
}

TEST(ComRxOptions, FlowObjectsWriteThroughAndRefreshFromTheControlBlock)
{
    TComOptions o;
    // Defaults at creation.
    EXPECT_FALSE(o.SoftwareFlow().RxFlow());
    EXPECT_FALSE(o.SoftwareFlow().TxFlow());
    EXPECT_TRUE(o.SoftwareFlow().TxAfterRxOff());
    EXPECT_FALSE(o.HardwareFlow().TxUseCtsFlow());
    EXPECT_FALSE(o.HardwareFlow().TxUseDsrFlow());
    EXPECT_FALSE(o.HardwareFlow().TxDsrSensitivity());
    EXPECT_EQ(o.HardwareFlow().TxDtrState(), Com_dtrEnabled);
    EXPECT_EQ(o.HardwareFlow().RxRTSState(), Com_rtsEnabled);
    EXPECT_EQ(o.Dcb().XonLim, 0);
    EXPECT_EQ(o.Dcb().XoffLim, 0);

    int changes = 0;
    o.HardwareFlow().OnChanged = [&](TComHardwareFlow*) { ++changes; };
    o.HardwareFlow().SetRxRTSState(Com_rtsToggle);
    // Setting the same state again triggers no OnChanged, so the count stays at 2.
    o.HardwareFlow().SetRxRTSState(Com_rtsToggle);  // unchanged: no report
    o.HardwareFlow().SetTxUseCtsFlow(true);
    EXPECT_EQ(changes, 2);
    // Toggle mode is stored as 3 in the RTS control field.
    EXPECT_EQ((o.Dcb().Flags & ComDcbFlag::RtsControlMask) >> ComDcbFlag::RtsControlShift, 3u);
    EXPECT_TRUE(o.Dcb().Flags & ComDcbFlag::OutxCtsFlow);

    o.SoftwareFlow().SetTxFlow(true);
    o.SoftwareFlow().SetXonChar('Q');
    EXPECT_TRUE(o.Dcb().Flags & ComDcbFlag::OutX);
    EXPECT_EQ(o.Dcb().XonChar, 'Q');

    // Someone fills the control block directly: reading the objects sees it.
    o.Dcb().Flags &= ~(ComDcbFlag::OutX | ComDcbFlag::DtrControlMask);
    o.Dcb().Flags |= 2u << ComDcbFlag::DtrControlShift;
    EXPECT_FALSE(o.SoftwareFlow().TxFlow());
    EXPECT_EQ(o.HardwareFlow().TxDtrState(), Com_dtrHandshake);
}

TEST(ComInputFilter, DropsNullsAndReplacesMarkedBytes)
{
    const struct {
        bool nulls;
        bool errors;
        std::string in;
        std::string out;
    } cases[] = {
        {false, false, std::string("a\0\xff" "b", 4), std::string("a\0\xff" "b", 4)},
        {true, false, std::string("a\0b\0", 4), "ab"},
        // FF FF is a real FF; FF 00 x a byte received in error; FF 00 00 a break.
        {false, true, std::string("a\xff\xff" "b", 4), "a\xff" "b"},
        {false, true, std::string("a\xff\0zb", 5), "a?b"},
        {false, true, std::string("\xff\0\0", 3), "?"},
        {true, true, std::string("\0a\xff\0z", 5), "a?"},
    };
    for (const auto& c : cases) {
        TComInputFilter f(c.nulls, c.errors, '?');
        std::string data = c.in;
        const size_t n = f.Apply(reinterpret_cast<uint8_t*>(data.data()), data.size());
        EXPECT_EQ(data.substr(0, n), c.out);
    }
    // A mark split across two reads.
    TComInputFilter f(false, true, '?');
    std::string a("x\xff", 2);
    std::string b("\0yz", 3);
    // The FF that ends the first read is held back and completed by "\0y" in the next, giving "?"
    // then z.
    const size_t na = f.Apply(reinterpret_cast<uint8_t*>(a.data()), a.size());
    const size_t nb = f.Apply(reinterpret_cast<uint8_t*>(b.data()), b.size());
    EXPECT_EQ(a.substr(0, na) + b.substr(0, nb), "x?z");
}
