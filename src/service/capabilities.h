#pragma once
// What this build of Quorvel can do, as the owner's views announce it to the browser.
// A flag stays false while the component behind it is only a seam (an interface whose
// body does nothing yet), and turns true in the change that builds that component:
// the views read these constants and nothing else, so that change edits one line here.
namespace quorvel::service::capabilities {

// The session view (sessions::AgentRoad::state).
inline constexpr bool operation_insights = true;       // observability and traces: agent_observability, agent_traces
inline constexpr bool sandbox_commands = true;         // the command sandbox: agent_sandbox
inline constexpr bool goal_management = true;          // project goals: project_goals
inline constexpr bool autonomy_policies = true;        // autonomy_policy
inline constexpr bool closing_time = true;             // project_closing
inline constexpr bool usage_budgets = true;            // usage_budgets
inline constexpr bool loop_guard = true;               // the loop guard: agent_guard
inline constexpr bool shared_hires = false;            // hire manifests: shared_hires
inline constexpr bool github_intake = true;            // github_intake, github_webhooks
inline constexpr bool process_observation = false;     // the read route of running processes: process_observation
inline constexpr bool command_history = false;         // prompt history: command_history
inline constexpr bool document_library = true;         // library documents and recall: knowledge_library
inline constexpr bool provider_settings = true;        // provider_settings
inline constexpr bool service_integrations = true;     // service_integrations, integration_broker
inline constexpr bool individual_tool_blocks = true;   // tool_gates
inline constexpr bool terminal_redraw = true;          // the terminal bridge's redraw

// The mission view (work::MissionEngine::state).
inline constexpr bool review_revisions = true;         // bounded review-and-repair revisions: mission_revisions
inline constexpr bool parallel_review_repair = false;  // the repair of parallel reviews: mission_revisions
inline constexpr bool conditional_steps = true;        // steps with `when`: mission_contract
inline constexpr bool follow_up_drafts = true;         // follow-up drafts of stopped missions: mission_forks
inline constexpr bool effect_reconciliation = true;    // owner effects reviews: mission_reconciliation
inline constexpr bool alternative_review = true;       // hypothetical alternatives: mission_time_travel
inline constexpr bool immutable_artifacts = true;      // artifact receipts: mission_artifacts

// The goals view (project::Goals::state): a follow-up plan to adopt exists only once
// mission_forks drafts one.
inline constexpr bool follow_up_recovery = false;

// The webhook view (automation::automation_webhooks::state).
inline constexpr bool webhook_lifecycle = true;        // signed endpoints and receipts: automation_webhooks
inline constexpr bool webhook_input_mappings = true;   // event inputs to agents: event_inputs

// The team view (team::organization).
inline constexpr bool department_editing = true;       // department edits of the team command: organization actions

// The vault view (vault::state).
inline constexpr bool scoped_memory = true;            // record scopes: project_vault
inline constexpr bool versioned_amend = true;          // reviewed amend, share, compact, forget: vault_lifecycle

// The service integrations view (shared::state).
inline constexpr bool credential_broker = true;        // integration_broker
inline constexpr bool owner_probe = true;              // service_integrations

// The automation view (automation::ProjectAutomation::state).
inline constexpr bool delivery_recovery = true;        // automation_delivery
inline constexpr bool calendar_schedules = true;       // automation_calendar
inline constexpr bool trigger_management = true;       // automation_management
inline constexpr bool correlated_history = true;       // automation_history

}  // namespace quorvel::service::capabilities
