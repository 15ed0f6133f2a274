// The host calls a device through its table of virtual operations, so the
// slot of every operation is a binary contract. Under the Itanium C++ ABI a
// pointer to a virtual member holds 1 + the slot's byte offset in the table;
// on MIPS, whose code addresses may be odd, it holds the plain offset and
// flags the adjustment word instead (2 * adjustment + 1). The destructor
// takes two slots (complete and deleting).
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <json/value.h>

#include "drivers/varnok/varnok.h"
#include "host/provider.h"

namespace {

template <class PMF>
std::ptrdiff_t slot(PMF pmf) {
    static_assert(sizeof(PMF) == 2 * sizeof(std::ptrdiff_t), "Itanium member pointer");
    std::ptrdiff_t raw[2];
    std::memcpy(raw, &pmf, sizeof raw);
#if defined(__mips__)
    EXPECT_EQ(raw[1] % 2, 1) << "not a virtual";
    const std::ptrdiff_t offset = raw[0];
#else
    EXPECT_EQ(raw[0] % static_cast<std::ptrdiff_t>(sizeof(void*)), 1) << "not a virtual";
    const std::ptrdiff_t offset = raw[0] - 1;
#endif
    return offset / static_cast<std::ptrdiff_t>(sizeof(void*));
}

using V = Varnok;

TEST(VtableOrder, DeviceOperationsKeepTheirSlots) {
    EXPECT_EQ(slot(static_cast<float (V::*)(unsigned int, const std::string&) const>(&V::Get_Value)), 0);
    EXPECT_EQ(slot(static_cast<int (V::*)(const std::string&)>(&V::LoadFromCache)), 1);
    EXPECT_EQ(slot(static_cast<int (V::*)(const unsigned char*, int)>(&V::LoadFromCache)), 2);
    EXPECT_EQ(slot(&V::DataId), 3);
    EXPECT_EQ(slot(&V::DeviceType), 4);
    EXPECT_EQ(slot(&V::DeviceIoControl), 5);
    EXPECT_EQ(slot(&V::RoundDone), 6);
    EXPECT_EQ(slot(&V::UseControllerDb), 7);
    // 8 and 9: the destructor.
    EXPECT_EQ(slot(&V::Reset), 10);
    EXPECT_EQ(slot(&V::InitV), 11);
    EXPECT_EQ(slot(&V::Init), 12);
    EXPECT_EQ(slot(&V::InitSetting), 13);
    EXPECT_EQ(slot(&V::IsSupportDevice), 14);
    EXPECT_EQ(slot(&V::GetChildVDevice), 15);
    EXPECT_EQ(slot(&V::GetAllChildVDevices), 16);
    EXPECT_EQ(slot(&V::SendSP), 17);
    EXPECT_EQ(slot(&V::SendDelayData), 18);
    EXPECT_EQ(slot(&V::SendDoData), 19);
    EXPECT_EQ(slot(&V::ReadDi), 20);
    EXPECT_EQ(slot(&V::ReadAi), 21);
    EXPECT_EQ(slot(&V::Get_SP_Value), 22);
    EXPECT_EQ(slot(&V::RefreshStatus), 23);
    EXPECT_EQ(slot(&V::process), 24);
    EXPECT_EQ(slot(&V::IsProcessing), 25);
    EXPECT_EQ(slot(&V::IsStalled), 26);
    EXPECT_EQ(slot(&V::SendData), 27);
    EXPECT_EQ(slot(&V::SendParityData), 28);
    EXPECT_EQ(slot(&V::OpenPort), 29);
    EXPECT_EQ(slot(&V::ClosePort), 30);
    EXPECT_EQ(slot(&V::process_payload), 31);
    EXPECT_EQ(slot(&V::on_error), 32);
    EXPECT_EQ(slot(&V::RunCheckThreshold), 33);
}

TEST(VtableOrder, ProviderCreateFollowsTheDestructor) {
    EXPECT_EQ(slot(&SMDSPDeviceProvider::create), 2);
}

}  // namespace
