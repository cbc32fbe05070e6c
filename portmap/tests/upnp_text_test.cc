// The texts of UPnP: SSDP answers, descriptions, SOAP bodies, URL references.
#include <gtest/gtest.h>

#include "portmap/protocols.h"

namespace portmap {
namespace {

TEST(SSDPTextTest, TheRequestIsByteForByte) {
  EXPECT_EQ(ssdpRequest(),
            "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\n"
            "MX: 2\r\nST: upnp:rootdevice\r\n\r\n");
  // The length catches a stray or missing byte even if both literals were edited alike.
  EXPECT_EQ(ssdpRequest().size(), 101u);
}

TEST(SSDPTextTest, TheFirstLocationOfAnHTTPAnswer) {
  struct Case {
    std::string datagram, want;
  };
  // The first case shows that the header name matches in any case, that blanks around the value
  // are trimmed and that the first of two locations wins. Bare line feeds are accepted as line
  // ends. A malformed header line voids the whole answer, even when a good Location follows it.
  for (const auto& c : std::vector<Case>{
           {"HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\nlocation:  http://10.0.0.1:5000/d.xml \r\n"
            "LOCATION: http://10.0.0.1/other\r\n\r\n",
            "http://10.0.0.1:5000/d.xml"},
           {"HTTP/1.1 200 OK\nLocation: http://10.0.0.1/x\n\n", "http://10.0.0.1/x"},
           {"HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\n\r\n", ""},            // no Location
           {"NOTIFY * HTTP/1.1\r\nLocation: http://10.0.0.1/x\r\n\r\n", ""},  // not an answer
           {"HTTP/1.1 200 OK\r\nbroken line\r\nLocation: http://10.0.0.1/x\r\n\r\n", ""},
           {"garbage", ""},
       })
    EXPECT_EQ(ssdpLocation(c.datagram), c.want) << c.datagram;
}

TEST(SSDPTextTest, OnlyHTTPLocationsOnTheGatewayAreFollowed) {
  // The host must be the gateway's address written as a literal, while the port is free. A host
  // name is refused even if it might resolve to the gateway, and so are https, user information in
  // front of the host, and references without a host.
  const auto gw = *base::IPAddr::Parse("192.168.1.1");
  EXPECT_TRUE(locationOnGateway("http://192.168.1.1:5000/rootDesc.xml", gw));
  EXPECT_TRUE(locationOnGateway("http://192.168.1.1/rootDesc.xml", gw));
  for (const char* loc : {"http://192.168.1.7:5000/rootDesc.xml", "https://192.168.1.1/d.xml",
                          "http://router.lan/d.xml", "http://u@192.168.1.1/d.xml",
                          "file:///etc/passwd", "http://127.0.0.1/d.xml", "/rootDesc.xml", ""})
    EXPECT_FALSE(locationOnGateway(loc, gw)) << loc;
}

TEST(DescriptionTest, TheFirstWANServiceDepthFirst) {
  // The root device carries only a service that is not a WAN connection, so the search has to
  // descend. It reaches /ip two levels down in the first child before /late in the second child,
  // and /ip comes before /ppp in the same list.
  auto dev = parseDescription(R"(<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0"><device>
 <deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>
 <serviceList><service><serviceType>urn:schemas-upnp-org:service:Layer3Forwarding:1</serviceType>
  <controlURL>/l3f</controlURL></service></serviceList>
 <deviceList>
  <device><deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>
   <deviceList><device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>
    <serviceList>
     <service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:2</serviceType><controlURL>/ip</controlURL></service>
     <service><serviceType>urn:schemas-upnp-org:service:WANPPPConnection:1</serviceType><controlURL>/ppp</controlURL></service>
    </serviceList></device></deviceList></device>
  <device><serviceList><service><serviceType>urn:schemas-upnp-org:service:WANPPPConnection:1</serviceType><controlURL>/late</controlURL></service></serviceList></device>
 </deviceList>
</device></root>)");
  ASSERT_TRUE(dev) << dev.error().text();
  auto s = wanServiceIn(*dev);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ControlURL, "/ip");
  EXPECT_EQ(s->ServiceType, "urn:schemas-upnp-org:service:WANIPConnection:2");

  // Namespace prefixes are not looked at; no WAN service gives none.
  auto bare = parseDescription(
      "<x:root xmlns:x=\"u\"><x:device><x:serviceList><x:service><x:serviceType>"
      "urn:schemas-upnp-org:service:Layer3Forwarding:1</x:serviceType></x:service>"
      "</x:serviceList></x:device></x:root>");
  ASSERT_TRUE(bare) << bare.error().text();
  // The service is kept although it has no control URL; it is the type that makes wanServiceIn()
  // pass it over.
  EXPECT_EQ(bare->Services.size(), 1u);
  EXPECT_FALSE(wanServiceIn(*bare));
  // Unclosed elements are an error, and so is a well-formed root without a device.
  EXPECT_FALSE(parseDescription("<root><device>"));
  EXPECT_FALSE(parseDescription("<root/>"));
}

TEST(SoapTextTest, TheBodyIsFourLinesWithTheArgumentsEscaped) {
  // Arguments appear in the order given, and an empty value still gets its element. In the value
  // a<&b both special characters are escaped, which keeps them from being read as markup.
  EXPECT_EQ(soapBody("urn:schemas-upnp-org:service:WANIPConnection:1", "AddPortMapping",
                     {{"NewRemoteHost", ""}, {"NewExternalPort", "51820"}, {"X", "a<&b"}}),
            "<?xml version=\"1.0\"?>\n"
            "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\n"
            "<s:Body><u:AddPortMapping xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
            "<NewRemoteHost></NewRemoteHost><NewExternalPort>51820</NewExternalPort>"
            "<X>a&lt;&amp;b</X></u:AddPortMapping></s:Body>\n"
            "</s:Envelope>");
}

TEST(URLReferenceTest, ResolvedAsRFC3986Says) {
  // The base has a parameter in its last segment and a query, so the cases show which parts a
  // reference replaces. The whole segment "d;p" gives way to a relative path, while an empty path
  // keeps it.
  const std::string base = "http://a/b/c/d;p?q";
  struct Case {
    std::string ref, want;
  };
  // The query of the base survives only when the reference has neither a path nor a query: "#s"
  // keeps "?q", but "?y" replaces it and "g" drops it. Surplus parent steps stop at the root, so
  // "../../../g" gives "/g". "g:h" has a scheme of its own and takes nothing from the base.
  for (const auto& c : std::vector<Case>{
           {"g", "http://a/b/c/g"},
           {"./g", "http://a/b/c/g"},
           {"g/", "http://a/b/c/g/"},
           {"/g", "http://a/g"},
           {"//g", "http://g"},
           {"?y", "http://a/b/c/d;p?y"},
           {"g?y", "http://a/b/c/g?y"},
           {"#s", "http://a/b/c/d;p?q#s"},
           {"", "http://a/b/c/d;p?q"},
           {"..", "http://a/b/"},
           {"../g", "http://a/b/g"},
           {"../../../g", "http://a/g"},
           {"/./g", "http://a/g"},
           {"g/../h", "http://a/b/c/h"},
           {"http://x/y", "http://x/y"},
           {"g:h", "g:h"},
       }) {
    auto got = resolveReference(base, c.ref);
    ASSERT_TRUE(got) << c.ref;
    EXPECT_EQ(*got, c.want) << c.ref;
  }
  // A reference that starts with a slash replaces the whole path but keeps the host and the port
  // of the base.
  EXPECT_EQ(*resolveReference("http://192.168.1.1:5000/rootDesc.xml", "/ctl/IPConn"),
            "http://192.168.1.1:5000/ctl/IPConn");
  // A base without a path gets a slash put in before the reference; otherwise "ctl" would run into
  // the port number.
  EXPECT_EQ(*resolveReference("http://192.168.1.1:5000", "ctl"), "http://192.168.1.1:5000/ctl");
}

}  // namespace
}  // namespace portmap
