Feature: Statements refused before they run

  Scenario: A statement that does not parse
    Given an empty graph
    When executing query:
      """
      MATCH (n RETURN n
      """
    Then a SyntaxError should be raised at compile time: UnexpectedSyntax

  Scenario: A variable used before it is defined
    Given an empty graph
    When executing query:
      """
      RETURN x
      """
    Then a SemanticError should be raised at compile time: UndefinedVariable

  Scenario: A failed statement changes nothing
    Given an empty graph
    When executing query:
      """
      CREATE (a)-[:T]->(b) RETURN c
      """
    Then a SemanticError should be raised at compile time: UndefinedVariable
    And no side effects
