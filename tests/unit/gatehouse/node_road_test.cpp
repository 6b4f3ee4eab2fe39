// The node road end to end with real certificates: an edge enrols with the
// bootstrap certificate and the enrollment code, reports its address and
// renews; ends hold issued client certificates (made here directly); the
// console authorizes a channel between two ends; an end's session token
// lists exactly its own channels, with the end names, and the edge all.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include "Gatehouse/client_cert.h"
#include "node_fixture.h"

namespace orvane::gatehouse::testing {
namespace {

using ::testing::ElementsAre;

class NodeRoad : public NodeServer {};

TEST_F(NodeRoad, EndsAndEdgeEnrolAndReadTheirChannels) {
  // The edge enrols and keeps itself current.
  auto registered = register_edge({{"edge_name", "edge-main"}});
  ASSERT_EQ(registered.status, 201u) << registered.body;
  auto enrolment = nlohmann::json::parse(registered.body);
  const Node edge{enrolment.at("edge").at("uuid"), enrolment.at("certificate")};
  ASSERT_TRUE(signed_by(edge.certificate, enrolment.at("ca_certificates")));
  auto reported = as_node("PUT", "/registration/edge/" + edge.id, edge.certificate,
                          R"({"edge_address_or_hostname":"edge.example","edge_port":8443})");
  ASSERT_EQ(reported.status, 200u) << reported.body;
  auto renewed = as_node("PUT", "/registration/edge/" + edge.id, edge.certificate);
  ASSERT_EQ(renewed.status, 200u) << renewed.body;
  const std::string renewed_certificate = nlohmann::json::parse(renewed.body).at("certificate");
  auto own = as_node("GET", "/registration/edge/" + edge.id, renewed_certificate);
  ASSERT_EQ(own.status, 200u) << own.body;
  EXPECT_EQ(nlohmann::json::parse(own.body).at("edge_port"), 8443);

  // Ends with their issued client certificates; the server accepts each as itself.
  const Node laptop = make_end("laptop");
  const Node server = make_end("file-server");
  const Node printer = make_end("printer");
  for (const Node* end : {&laptop, &server, &printer}) {
    const std::string header = test::client_certificate_value(end->certificate);
    auto identity = validate_client_cert(header, /*allow_embedded=*/false, *state_->cert_auth_pool);
    ASSERT_TRUE(identity) << identity.error().error_reason;
    EXPECT_EQ(*identity, "cert:" + end->id);
  }

  // The console authorizes channels.
  const std::string console = token({"console-access", "channel-operation"});
  auto authorize = [&](const Node& client, const Node& resource, int port) -> std::string {
    auto reply = send_json("POST", "/channel-authorization",
                           {{"channel_name", "to " + resource.id},
                            {"client", client.id},
                            {"user", CALLER},
                            {"resource", resource.id},
                            {"protocol", 6},
                            {"destination_port", port},
                            {"authorized_by", CALLER},
                            {"authorizer_signature", "signature"}},
                           console);
    EXPECT_EQ(reply.status, 201u) << reply.body;
    return nlohmann::json::parse(reply.body).at("uuid");
  };
  const std::string laptop_to_server = authorize(laptop, server, 445);
  const std::string server_to_printer = authorize(server, printer, 9100);

  // The laptop's token lists exactly its own channel, whatever end it asks for.
  auto mine = get("/channel-authorization?end_uuid=" + printer.id, token({"end"}, laptop.id));
  ASSERT_EQ(mine.status, 200u) << mine.body;
  auto body = nlohmann::json::parse(mine.body);
  EXPECT_EQ(body.at("total_count"), 1);
  ASSERT_EQ(body.at("channel_authorizations").size(), 1u);
  const auto& row = body.at("channel_authorizations").at(0);
  EXPECT_EQ(row.at("uuid"), laptop_to_server);
  EXPECT_EQ(row.at("client_end_name"), "laptop");
  EXPECT_EQ(row.at("resource_end_name"), "file-server");
  EXPECT_EQ(row.at("destination_port"), 445);

  // The file server is in both; the edge sees every channel and the edges.
  auto servers = nlohmann::json::parse(get("/channel-authorization?order_by=destination_port:asc",
                                           token({"end"}, server.id)).body);
  std::vector<std::string> ids;
  for (const auto& r : servers.at("channel_authorizations")) ids.push_back(r.at("uuid"));
  EXPECT_THAT(ids, ElementsAre(laptop_to_server, server_to_printer));
  auto all = nlohmann::json::parse(get("/channel-authorization?revoked=false&valid=true", token({"edge"}, edge.id)).body);
  EXPECT_EQ(all.at("total_count"), 2);
  auto edges = nlohmann::json::parse(get("/edge?revoked=false", token({"end"}, laptop.id)).body);
  EXPECT_EQ(edges.at("edges").at(0).at("edge_address_or_hostname"), "edge.example");

  // Revoking the channel takes it out of the laptop's usable list.
  EXPECT_EQ(call("DELETE", "/channel-authorization/" + laptop_to_server, console).status, 204u);
  auto usable = nlohmann::json::parse(get("/channel-authorization?revoked=false", token({"end"}, laptop.id)).body);
  EXPECT_EQ(usable.at("total_count"), 0);
}

}  // namespace
}  // namespace orvane::gatehouse::testing
