/*
 * Checks look-up by name with six of the table's categories and several near misses, then the
 * error code of a toy update that carries no task id.
 */
#include <gtest/gtest.h>

#include "appserver/biz/agent/agent_handler.h"
#include "appserver/biz/codes/answer.h"

namespace kavrel::biz {
namespace {

TEST(BizRegistry, MatchesWholeNamesExactly) {
  for (const char* name : {"model", "mannequin", "children", "product", "toy", "accessory"}) {
    EXPECT_NE(NewAgentHanlder(name), nullptr) << name;
  }
  // "to" is cut from "toy" and "toys" extends it, so prefix matching either way would fail here.
  for (const char* name : {"", "Toy", " toy", "toys", "TOY", "to", "unknown"}) {
    EXPECT_EQ(NewAgentHanlder(name), nullptr) << "'" << name << "'";
  }
}

TEST(BizRegistry, UpdateWithoutATaskIdIsAParameterError) {
  schema::SaveAgentTaskRequest req;
  req.param_type = "prompt";
  auto r = NewAgentHanlder("toy")->UpdateTask("u", req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(codes::AnswerCode(r.status()), codes::ResParamError);
}

}  // namespace
}  // namespace kavrel::biz
