// The models the page offers, in the order it shows them. The ids are OpenRouter's model names and
// are sent unchanged; they are the same ids, in the same order, as the "openrouter" provider's
// `models` in the router's built-in configuration template (src/ccr/config_file.cpp), so a change
// to one list is a change to both. Names and descriptions are shown as they are in every language.
import type { ModelEntry } from "../../state/defaults";

export const MODEL_LIST: readonly ModelEntry[] = [
  { id: "openai/gpt-5", name: "GPT-5", description: "OpenAI's latest model", provider: "openai" },
  { id: "openai/gpt-5-mini", name: "GPT-5-mini", description: "OpenAI's compact model", provider: "openai" },
  { id: "openai/gpt-5-pro", name: "GPT-5-pro", description: "OpenAI's professional model", provider: "openai" },
  { id: "x-ai/grok-code-fast-1", name: "Grok-code-fast", description: "xAI's fast coding model", provider: "x-ai" },
  {
    id: "anthropic/claude-sonnet-4.5",
    name: "Claude-Sonnet-4.5",
    description: "Anthropic's latest Sonnet model",
    provider: "anthropic",
  },
  {
    id: "anthropic/claude-haiku-4.5",
    name: "Claude-Haiku-4.5",
    description: "Anthropic's fast Haiku model",
    provider: "anthropic",
  },
  { id: "google/gemini-2.5-pro", name: "Gemini-2.5-pro", description: "Google's advanced model", provider: "google" },
  {
    id: "google/gemini-2.5-flash-preview-09-2025",
    name: "Gemini-2.5-flash",
    description: "Google's fast model",
    provider: "google",
  },
  {
    id: "deepseek/deepseek-v3.1-terminus",
    name: "Deepseek 3.1",
    description: "DeepSeek's v3.1 model",
    provider: "deepseek",
  },
  {
    id: "deepseek/deepseek-v3.2-exp",
    name: "Deepseek 3.2",
    description: "DeepSeek's experimental v3.2",
    provider: "deepseek",
  },
  { id: "z-ai/glm-4.6", name: "GLM-4.6", description: "Zhipu AI's language model", provider: "z-ai" },
  { id: "moonshotai/kimi-k2-0905", name: "Kimi-k2", description: "Moonshot AI's Kimi model", provider: "moonshotai" },
];
