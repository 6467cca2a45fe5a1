// Build-time settings of the page (set through VITE_* variables when the page is built); the
// running page reads no configuration file.

/** The OpenRouter chat-completions endpoint: the default `baseUrl` of the API record. */
export const OPENROUTER_ENDPOINT: string =
  import.meta.env.VITE_OPENROUTER_ENDPOINT || "https://openrouter.ai/api/v1/chat/completions";
