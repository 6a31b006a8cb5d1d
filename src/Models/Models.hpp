// All records, and the list of record types that migration brings up to date.
#pragma once

#include <tuple>

#include "Models/Attachment.hpp"
#include "Models/Conversation.hpp"
#include "Models/FriendRequest.hpp"
#include "Models/Message.hpp"
#include "Models/MessageData.hpp"
#include "Models/Session.hpp"
#include "Models/User.hpp"
#include "Models/UserConversation.hpp"

namespace Models {

// In this order; migration places each table after the tables it references.
using All = std::tuple<Session, Attachment, User, FriendRequest, MessageData, Message,
                       ConversationDetail, ConversationDetailUser, UserConversation>;

}  // namespace Models
